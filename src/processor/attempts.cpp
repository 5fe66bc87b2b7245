/*
 * Takes one batch item through its attempts until it is completed, cancelled or failed. Each pass
 * checks for a stop, bills a fresh task when the backend is direct, and generates; after a
 * retryable failure wait_before_retry decides whether the loop goes round again. The charge sits
 * in the item's context and outlives a single pass, so a failed attempt's task can still be held
 * when the next one begins. Settling it as delivered, undelivered or abandoned goes through
 * settle_item_charge.
 */
#include "processor/attempts.hpp"

#include <limits>

#include "db/batch_items.hpp"
#include "db/legacy_tasks.hpp"
#include "generation_client/generate.hpp"
#include "json/builders.hpp"
#include "processor/billing.hpp"
#include "processor/item_events.hpp"
#include "processor/item_generation.hpp"
#include "processor/stop_race.hpp"

namespace marlix::processor {

namespace asio = boost::asio;

namespace {

constexpr std::uint32_t kMaxCount = std::numeric_limits<std::uint32_t>::max();

// Persistent mode has no separate endless loop: it uses the largest 32-bit count as its limit,
// where the normal mode has 3.
std::uint32_t attempts_allowed(const ItemContext& ctx) {
  return ctx.item_template.persistent_mode ? kMaxCount : kNormalAttempts;
}

// `position` counts from 0 and the page from 1, hence the added one.
void progress_error(ItemContext& ctx, const ItemSubject& item, std::string_view message) {
  emit_file_progress(ctx.core, ctx.diagnostics, item.position + 1, item.count, item.file_name, "error", message);
}

// The write refers to the item's id instead of copying it, which holds because it is awaited
// before this coroutine ends.
asio::awaitable<void> mark_task_failed(ItemContext& ctx, const ItemSubject& item) {
  Core& core = ctx.core;
  const std::string& id = item.item_id;
  db::GroupedWrites::Write write = [&id](db::StatementCache& db) {
    return db::update_task_status(db, id, "failed", "", "");
  };
  (void)co_await write_with_other_items(core, std::move(write));  // the legacy log is informational
}

// The refund of a task the item will not use, then the release; nothing when no task is held.
asio::awaitable<void> refund_and_let_go(ItemContext& ctx, const ItemSubject& item) {
  co_await settle_item_charge(ctx, item, generation_run::Settlement::Undelivered);
}

}  // namespace

// `attempt` starts at 1; 0 would wrap in the subtraction. A start count of 2 shows 2 on the first
// attempt and 4 on the third.
std::uint32_t shown_retry_count(std::uint32_t start, std::uint32_t attempt) {
  std::uint32_t shown = 0;
  if (__builtin_add_overflow(start, attempt - 1, &shown)) return kMaxCount;
  return shown;
}

// In persistent mode the product could overflow: attempt 1431655766 would wrap to a wait of 2
// seconds. Taking the largest count instead lets the cap below turn it into 15.
std::uint32_t retry_wait_seconds(std::uint32_t attempt) {
  std::uint32_t w = 0;
  if (__builtin_mul_overflow(attempt, 3u, &w)) w = kMaxCount;
  return std::min<std::uint32_t>(w, 15);
}

asio::awaitable<bool> wait_before_retry(ItemContext& ctx, const ItemSubject& item, const RetryRequest& request,
                                        const AttemptTimings& timings) {
  const std::uint32_t a = request.attempt;
  const std::uint32_t m = attempts_allowed(ctx);
  // With three attempts allowed, a failure of the first waits 3 seconds, of the second 6, and a
  // failure of the third falls through to giving up.
  if (a < m) {
    const std::uint32_t w = retry_wait_seconds(a);
    ctx.diagnostics.record_event("warning", request.event, request.message,
                                 json::sorted_object({{"attempt", json::Value(a)},
                                                      {"error", json::from_text(request.error)},
                                                      {"file_name", json::from_text(item.file_name)},
                                                      {"wait_seconds", json::Value(w)}}));
    std::string line = "⚠️ " + item.file_name + " 本次处理未完成，" + std::to_string(w) + "秒后自动重试";
    if (!ctx.item_template.persistent_mode) line += "（第 " + std::to_string(a) + "/" + std::to_string(m) + " 次）";
    emit_sidecar_message(ctx.core, ctx.diagnostics, "warning", line);
    // The sleep ends early with false when a stop cuts it short; only a full wait lets the next
    // attempt start.
    if (co_await sleep_or_stop(ctx.core.run_control, w * timings.retry_second)) co_return true;
    progress_error(ctx, item, kRetryStoppedText);
    co_await settle_item_charge(ctx, item, generation_run::Settlement::Abandoned);  // a forced stop refunds nothing
    co_return false;
  }
  const std::string text = std::to_string(m) +
                           (request.event == "gateway_task_retry" ? "次重试网关请求后仍失败: " : "次重试后仍失败: ") +
                           request.error;
  progress_error(ctx, item, text);
  // The refund comes here and not before the wait, so a generation failure that will be retried
  // still holds its task when this function returns true.
  if (request.generation_failed) {
    co_await mark_task_failed(ctx, item);
    co_await refund_and_let_go(ctx, item);
  }
  co_return false;
}

asio::awaitable<ItemOutcome> run_item_attempts(ItemContext& ctx, const ItemSubject& item,
                                               const AttemptTimings& timings) {
  const bool direct = !is_server_backend(ctx.item_template.backend);
  // Lives outside the loop so that an input address set during one attempt is passed to the next.
  // It is copied to the context after a generation that was not stopped.
  std::optional<std::string> input_url_slot = ctx.input_image_url;
  // The item's start report has left its billing columns naming no task.

  for (std::uint32_t attempt = 1;; ++attempt) {
    const std::uint32_t shown = shown_retry_count(item.retry_count, attempt);
    // A task still held here was billed by the previous attempt, whose generation failed.
    if (ctx.core.run_control.stop_requested()) {
      co_await refund_and_let_go(ctx, item);
      co_return ItemCancelled{shown};
    }
    if (attempt > 1) {
      emit_sidecar_message(ctx.core, ctx.diagnostics, "info",
                           "🔄 " + item.file_name + " 开始第 " + std::to_string(attempt) + " 次重试...");
    }
    if (direct) {
      // Gives back the previous attempt's task before a new one is billed, so the item does not
      // hold two charges at once. On the first pass there is none to return.
      co_await refund_and_let_go(ctx, item);
      const BillingStep billed = co_await create_batch_billing_task(ctx, item, attempt, shown);
      if (billed.end == BillingEnd::Stopped) {
        progress_error(ctx, item, kForcedStopText);
        co_return ItemFailed{std::string(kForcedStopText), shown};
      }
      if (billed.end == BillingEnd::Retryable) {
        // The false marks a billing failure: when the attempts are used up, wait_before_retry then
        // neither marks the tasks row nor refunds.
        const RetryRequest retry{"gateway_task_retry", "cloud task request will retry", billed.text, false, attempt};
        if (co_await wait_before_retry(ctx, item, retry, timings)) continue;
        co_return item_failed_with(billed.text, shown);
      }
      if (billed.end == BillingEnd::Final) {
        progress_error(ctx, item, billed.text);
        co_return item_failed_with(billed.text, shown);
      }
    }

    OrStopped<GenerationOutcome> generated = co_await generate_item_result(ctx, item, input_url_slot, shown);
    // The forced stop has already said so on the progress line and let go of the task, unrefunded.
    if (std::holds_alternative<Stopped>(generated)) co_return ItemFailed{std::string(kForcedStopText), shown};
    // Stopped has been ruled out above, so the variant holds the outcome.
    GenerationOutcome& outcome = std::get<0>(generated);
    ctx.input_image_url = input_url_slot;
    std::optional<BatchItemEvent> ready;
    if (ctx.input_image_url) ready = make_item_event(ctx, item, "item_progress", "generating", "远端素材已就绪", shown);
    // A finished item's report goes with its completion report, in one commit; any other goes now.
    if (ready && !outcome.saved) {
      co_await record_item_event(ctx.core, ctx.diagnostics, std::move(*ready));
      ready.reset();
    }
    log_backend_result(ctx, item.file_name, outcome.message, outcome.saved);

    if (outcome.saved) {
      ItemCompleted done;
      // The billed cost as the running cost counted it, to the thousandth; one that rounds to nothing is the
      // generation's own figure.
      const std::int64_t billed = ctx.charge.open() ? credits_to_thousandths(ctx.charge.credits_cost().value_or(0)) : 0;
      // Cost and task id are chosen together, so both describe the same source. A billed 12500
      // thousandths is reported as 12.5 with the charge's task; with no open charge or a figure of
      // 0, both come from the outcome.
      if (billed > 0) {
        done.credits_cost = static_cast<double>(billed) / 1000.0;
        done.cloud_task_id = ctx.charge.cloud_task_id();
      } else {
        done.credits_cost = outcome.credits_cost;
        done.cloud_task_id = outcome.task_id;
      }
      done.message = std::move(outcome.message);
      done.saved_output_path = std::move(outcome.saved_path);
      done.retry_count = shown;
      done.report_before = std::move(ready);
      // The cost and id were copied out of the charge above, before this settlement acts on it;
      // keep that order.
      co_await settle_item_charge(ctx, item, generation_run::Settlement::Delivered);
      co_return done;
    }
    // The marker may stand anywhere in the message. It ends the item at once, even in persistent
    // mode and with attempts left.
    if (outcome.message.find(kFatalMarker) != std::string::npos) {
      progress_error(ctx, item, outcome.message);
      co_await refund_and_let_go(ctx, item);
      co_await mark_task_failed(ctx, item);
      co_return item_failed_with(outcome.message, shown);
    }
    const RetryRequest retry{"backend_retry", "backend processing will retry", outcome.message, true, attempt};
    // On a true answer the failed task is still held, and the next pass refunds it at its stop
    // check or, on the direct route, before billing anew. On a false one wait_before_retry has
    // already reported and settled, so only the outcome is left to return.
    if (co_await wait_before_retry(ctx, item, retry, timings)) continue;
    co_return item_failed_with(outcome.message, shown);
  }
}

}  // namespace marlix::processor
