/*
 * Opens a paid cloud task for one attempt of a batch item and hands the resulting charge to that
 * item. create_batch_billing_task reports progress, settles backend, model and ratio, posts the
 * request in a race with a forced stop, and lets decide_billing turn the reply into an end. A
 * reply that names a task without a usable cost is refunded through request_batch_refund before
 * the step fails; a good one becomes ctx.charge, whose refund callback leads to the same function.
 * The charge is in memory before the item's row is written, so a failed write does not lose it.
 */
#include "processor/billing.hpp"

#include "db/batch_items.hpp"
#include "generation_run/billing_decision.hpp"
#include "json/builders.hpp"
#include "json/writer.hpp"
#include "net/http.hpp"
#include "processor/item_events.hpp"
#include "processor/item_generation.hpp"
#include "processor/stop_race.hpp"
#include "runtime/runtime.hpp"
#include "support/text.hpp"

namespace marlix::processor {

namespace asio = boost::asio;

namespace {

// Leaves task_id empty and refund_reason unset, so the caller sends no refund unless the case adds
// both afterwards, as the two cost failures do.
BillingDecision failure(BillingEnd end, std::string text) {
  BillingDecision d;
  d.end = end;
  d.text = std::move(text);
  return d;
}

// The backend, model and ratio the billed task is opened for: the preset's first step when a preset runs.
struct BilledChoice {
  std::string backend;
  std::string model;
  std::string aspect_ratio;
};

// Without a pipeline the template's own three values are used as they are. With one, the first
// step is resolved against the template's backend, and a step that cannot be resolved passes its
// error text on.
Result<BilledChoice> billed_choice(const ItemTemplate& t) {
  const OfficialPipeline* pipeline = item_pipeline(t);
  if (!pipeline) return BilledChoice{t.backend, t.model, t.aspect_ratio};
  // Must come before the call to front(), which is undefined on an empty vector.
  if (pipeline->steps.empty()) return fail(std::string("官方特调管线没有可执行步骤"));
  auto resolved = resolve_step_backend(*pipeline, pipeline->steps.front(), t.backend);
  if (!resolved) return fail(std::move(resolved.error()));
  return BilledChoice{resolved->backend, resolved->model, resolved->aspect_ratio};
}

// The batch keeps its open charges on its rows, where the page's recovery lists them after a crash: the charge
// has no journal entry of its own, which would refund it a second time.
generation_run::BilledTask open_item_charge(ItemContext& ctx, const std::string& task_id, double credits_cost) {
  DiagnosticsSink& diagnostics = ctx.diagnostics;
  net::HttpClient& client = ctx.client;
  const ItemTemplate& t = ctx.item_template;
  // Server and token are copied into the callback, while the sink and the client are held by
  // reference and must outlive the charge. The body is a coroutine that reads its captures from
  // the closure, so the closure must still exist when the returned awaitable starts to run.
  generation_run::RefundRequest refund = [&diagnostics, &client, server = t.cloud_server,
                                          token = t.token](std::optional<std::string> id) -> asio::awaitable<void> {
    RefundRequest r{std::move(id), server, token, std::string(kRefundStoppedOrFailed)};
    co_await request_batch_refund(diagnostics, client, std::move(r));
  };
  // The cost is reserved with the run first and the reservation is then moved into the task, so
  // both have one owner from here on.
  RunControl::CostReservation held = ctx.core.run_control.reserve_cost(credits_cost);
  return generation_run::BilledTask(ctx.core.runtime, task_id, credits_cost, std::move(held),
                                    generation_run::JournalEntry(), std::move(refund));
}

}  // namespace

// The batch's words for each reading, and whether another attempt may bill again.
BillingDecision decide_billing(const Result<billing::BillingReply>& reply) {
  using generation_run::BillingVerdict;
  const generation_run::BillingReading r = generation_run::read_billing_reply(reply);
  switch (r.verdict) {
    case BillingVerdict::Unreachable: return failure(BillingEnd::Retryable, "无法连接计费网关 - " + r.detail);
    case BillingVerdict::Refused: {
      // An unreadable body leaves no detail worth showing, so a fixed text takes its place and the
      // message does not end in nothing.
      const std::string body = r.body_unreadable ? std::string("Unknown Gateway Error") : r.detail;
      // A 4xx other than 429 would meet the same refusal again, so it ends the item: 402 and 403
      // are Final, while 429 and 503 fall through to the retryable failure below.
      if (r.status >= 400 && r.status <= 499 && r.status != 429) {
        return failure(BillingEnd::Final, "FATAL_ERROR: 积分不足或鉴权失败 - " + body);
      }
      return failure(BillingEnd::Retryable, "网关通信失败 (HTTP " + std::to_string(r.status) + ") - " + body);
    }
    case BillingVerdict::Unreadable: return failure(BillingEnd::Retryable, "计费网关响应格式异常 - " + r.detail);
    case BillingVerdict::NoTaskId: return failure(BillingEnd::Retryable, "计费网关未返回任务 ID");
    case BillingVerdict::NoCost: {
      // A task exists although its cost is unknown. Task id and refund reason are set together
      // because the caller acts on the reason and sends the id; the end is Final, so no further
      // attempt opens another task.
      BillingDecision d = failure(BillingEnd::Final, "FATAL_ERROR: 计费网关未返回扣费金额");
      d.task_id = r.task_id;
      d.refund_reason = std::string(kRefundMissingCost);
      return d;
    }
    case BillingVerdict::CostNotPositive: {
      // A cost of 0 or -2 lands here: the number is shown in the text, and the named task is
      // handed back just as when the cost is missing.
      BillingDecision d = failure(
          BillingEnd::Final, "FATAL_ERROR: 计费网关返回无效扣费金额 " + json::format_plain_decimal(r.credits_cost));
      d.task_id = r.task_id;
      d.refund_reason = std::string(kRefundInvalidCost);
      return d;
    }
    case BillingVerdict::Billed: break;
  }
  BillingDecision d;
  d.end = BillingEnd::Billed;
  d.task_id = r.task_id;
  d.credits_cost = r.credits_cost;
  return d;
}

asio::awaitable<void> request_batch_refund(DiagnosticsSink& diagnostics, net::HttpClient& client,
                                           RefundRequest request) {
  // A missing id and one of blanks alone both become the empty string and skip the request below.
  // An id such as " t1 " is sent and logged as "t1".
  const std::string id = request.cloud_task_id ? std::string(text::trim(*request.cloud_task_id)) : std::string();
  const json::Value reason = json::from_text(request.reason);
  if (id.empty()) {
    diagnostics.record_event("warning", "refund_skipped", "refund skipped because cloud task id is missing",
                             json::sorted_object({{"reason", reason}}));
    co_return;
  }
  const json::Value task = json::from_text(id);
  diagnostics.record_event("info", "refund_requested", "refund requested",
                           json::sorted_object({{"cloud_task_id", task}, {"reason", reason}}));
  net::Request r = net::post_json(request.server + "/api/generate/refund", json::Value{{"task_id", id}});
  net::add_bearer(r, request.token);
  // Converts without loss from seconds, 60 s to 60000 ms, as the send function is handed
  // milliseconds.
  const std::chrono::milliseconds timeout = kRefundTimeout;
  Result<billing::BillingReply> reply = co_await billing::send_refund_request(client, std::move(r), timeout);
  // An error here means that no usable reply came back. It is logged and dropped without another
  // try, and since the function returns nothing, callers cannot tell it from a refund that went
  // through.
  if (!reply) {
    diagnostics.record_event(
        "error", "refund_failed", "refund request failed",
        json::sorted_object({{"cloud_task_id", task}, {"error", json::from_text(reply.error())}, {"reason", reason}}));
    co_return;
  }
  const bool success = reply->is_success();
  json::Value body;  // null: a 2xx is never read, an unreadable body stays unknown
  if (!success && !reply->body_error) body = json::from_text(text::take_chars(reply->body, kRefundBodyChars));
  // A server that answers with a refusal still counts as finished, at warning level and with its
  // status; "refund_failed" is kept for exchanges without a reply.
  diagnostics.record_event(success ? "info" : "warning", "refund_finished", "refund request finished",
                           json::sorted_object({{"body", std::move(body)},
                                                {"cloud_task_id", task},
                                                {"reason", reason},
                                                {"status", json::Value(reply->status)}}));
}

asio::awaitable<BillingStep> create_batch_billing_task(ItemContext& ctx, const ItemSubject& item, std::uint32_t attempt,
                                                       std::uint32_t retry_count) {
  BatchItemEvent e = make_item_event(ctx, item, "item_progress", "billing", "正在创建生成请求", retry_count);
  co_await record_item_event(ctx.core, ctx.diagnostics, std::move(e));

  const ItemTemplate& t = ctx.item_template;
  Result<BilledChoice> choice = billed_choice(t);
  // Nothing has been sent yet, so this failure needs no refund. It is Final because another
  // attempt would read the same template.
  if (!choice) co_return BillingStep{BillingEnd::Final, std::move(choice.error())};
  const json::Value file_name = json::from_text(item.file_name);
  ctx.diagnostics.record_event(
      "info", "gateway_task_create_start", "requesting cloud task",
      json::sorted_object({{"file_name", file_name},
                           {"attempt", json::Value(attempt)},
                           {"backend", json::from_text(choice->backend)},
                           {"model", json::from_text(choice->model)},
                           {"aspect_ratio", json::from_text(choice->aspect_ratio)},
                           {"official_special_id", json::from_optional_text(t.official_special_id)},
                           {"official_special_name", json::from_optional_text(t.official_special_name)},
                           {"is_refine_mode", json::Value(t.is_refine_mode)}}));

  // Uses the same resolved choice as the log entry above, so the log shows what was billed. The
  // prompt goes to the server but not into that entry, and the attempt number goes into the entry
  // but not to the server.
  const json::Value body =
      json::sorted_object({{"aspect_ratio", json::from_text(choice->aspect_ratio)},
                           {"backend", json::from_text(choice->backend)},
                           {"model", json::from_text(choice->model)},
                           {"official_special_id", json::from_optional_text(t.official_special_id)},
                           {"official_special_name", json::from_optional_text(t.official_special_name)},
                           {"prompt", json::from_text(t.effective_prompt)}});
  net::Request r = net::post_json(t.cloud_server + "/api/generate/task", body);
  net::add_bearer(r, t.token);
  const std::chrono::milliseconds timeout = kBillingTimeout;
  // An asio coroutine does not start when it is created: the request goes out once the race below
  // awaits it.
  asio::awaitable<Result<billing::BillingReply>> exchange =
      billing::send_billing_request(ctx.client, std::move(r), timeout);
  OrStopped<Result<billing::BillingReply>> reply = co_await race_forced_stop(std::move(exchange), ctx.core.run_control);
  // Must be checked before std::get<0>, which throws when the variant holds Stopped. It also
  // returns ahead of the assignment to ctx.charge, so a stopped item has nothing to give back.
  if (std::holds_alternative<Stopped>(reply)) co_return BillingStep{BillingEnd::Stopped, {}};
  BillingDecision d = decide_billing(std::get<0>(reply));

  // The refund is awaited but its outcome does not change d.end: a reply with task "t1" and no
  // cost is refunded with "missing_billing_cost", and the step then returns Final with the text
  // from decide_billing.
  if (d.refund_reason) {
    // The server named a task it did not charge properly: give it back before failing for good.
    RefundRequest refund{d.task_id, t.cloud_server, t.token, *d.refund_reason};
    co_await request_batch_refund(ctx.diagnostics, ctx.client, std::move(refund));
  }
  if (d.end != BillingEnd::Billed) co_return BillingStep{d.end, std::move(d.text)};

  ctx.diagnostics.record_event("info", "gateway_task_created", "cloud task created",
                               json::sorted_object({{"cloud_task_id", json::from_text(d.task_id)},
                                                    {"credits_cost", json::Value(d.credits_cost)},
                                                    {"file_name", file_name}}));
  // Assigned before the database write below, which suspends this coroutine, so the item already
  // owns its refundable charge whatever the write returns.
  ctx.charge = open_item_charge(ctx, d.task_id, d.credits_cost);
  Core& core = ctx.core;
  const std::string& item_id = item.item_id;
  const std::optional<std::string> task = d.task_id;
  const std::optional<double> cost = d.credits_cost;
  // Captures by reference, which holds because this coroutine's frame keeps task and cost alive
  // while it awaits the write. The item belongs to the caller and must outlive the call.
  auto write = [&core, &item_id, &task, &cost] { return db::set_batch_item_billing(core.db, item_id, task, cost); };
  // A crash from here on leaves the task on the item's row, where the recovery lists it for a refund.
  if (const Status written = co_await runtime::blocking(core.runtime, write); !written) {
    // A failed write is a warning and the step still ends as Billed: the task is paid for and the
    // charge in memory can refund it. What is lost is the row's record of the task.
    ctx.diagnostics.record_event("warning", "batch_item_billing_persist_failed", "failed to persist item billing",
                                 json::sorted_object({{"cloud_task_id", json::from_text(d.task_id)},
                                                      {"error", json::from_text(written.error())},
                                                      {"item_id", json::from_text(item_id)}}));
  }
  co_return BillingStep{BillingEnd::Billed, {}};
}

}  // namespace marlix::processor
