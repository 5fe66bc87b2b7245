/*
 * Supplies two ways of working on one batch item: plain stages that make a single generation and
 * report it, and batch stages that pass each call on to the processor's free functions. The
 * attempts run first, and a completed outcome from them is the input of the completion. An item's
 * state lives in its context and subject, not in the stage objects, so one static instance of each
 * kind can serve many items.
 */
#include "processor/item_stages.hpp"

#include <utility>

#include "generation_client/generate.hpp"
#include "processor/completion.hpp"
#include "processor/item_events.hpp"
#include "processor/item_generation.hpp"

namespace marlix::processor {

namespace asio = boost::asio;

namespace {

GenerationRequest plain_request(ItemContext& ctx, const ItemSubject& item) {
  const ItemTemplate& t = ctx.item_template;
  GenerationRequest r;
  r.client = &ctx.client;
  r.backend = t.backend;
  r.cloud_server = t.cloud_server;
  r.token = t.token;
  r.output_dir = t.output_dir.string();
  r.prompt = t.effective_prompt;
  r.model = t.model;
  r.aspect_ratio = t.aspect_ratio;
  r.progress_sink = &ctx.core.host;
  r.input_url = ctx.input_image_url;
  r.input_path = item.path.string();
  // The prepared input is handed over once; a second request from the same context goes without it
  // unless it is filled again.
  r.prepared_input = std::exchange(ctx.prepared_input, std::nullopt);
  r.quality = t.quality;
  r.moderation = t.moderation;
  r.refine = t.is_refine_mode;
  return r;
}

class PlainItemStages final : public ItemStages {
 public:
  asio::awaitable<ItemOutcome> run_item_attempts(ItemContext& ctx, const ItemSubject& item) override {
    // Checked before the request is built, so a cancelled item keeps its prepared input and its
    // retry count.
    if (ctx.core.run_control.stop_requested()) co_return ItemCancelled{item.retry_count};
    GenerationRequest request = plain_request(ctx, item);
    GenerationOutcome outcome =
        co_await generate_and_save(ctx.core.generation_services(), ctx.diagnostics, std::move(request));
    // Kept even when the attempt failed: the next attempt reuses the upload.
    if (outcome.uploaded.input_url) ctx.input_image_url = std::move(outcome.uploaded.input_url);
    // Both failure reports still read the message, so it is moved out of the outcome only after
    // this branch.
    if (!outcome.saved) {
      emit_file_progress(ctx.core, ctx.diagnostics, item.position + 1, item.count, item.file_name, "error",
                         outcome.message);
      co_return item_failed_with(outcome.message, item.retry_count);
    }
    ItemCompleted done;
    done.credits_cost = outcome.credits_cost;
    done.message = std::move(outcome.message);
    done.cloud_task_id = std::move(outcome.task_id);
    done.saved_output_path = std::move(outcome.saved_path);
    done.retry_count = item.retry_count;
    co_return done;
  }

  asio::awaitable<void> complete_batch_item(ItemContext& ctx, const ItemSubject& item,
                                            const ItemCompleted& done) override {
    BatchItemEvent e;
    e.type = "item_completed";
    e.batch_run_id = ctx.item_template.run_id;
    e.item_id = item.item_id;
    e.index = item.index;
    e.total = item.total;
    e.original_path = item.path;
    e.input_image_url = ctx.input_image_url;
    e.output_path = done.saved_output_path;
    e.status = "completed";
    e.progress_text = "已完成";
    e.retry_count = done.retry_count;
    // The row is written and its event sent before the progress line tells the user "完成".
    co_await record_item_event(ctx.core, ctx.diagnostics, std::move(e));
    emit_file_progress(ctx.core, ctx.diagnostics, item.position + 1, item.count, item.file_name, "success",
                       done.message);
  }
};

}  // namespace

std::optional<BatchItemEvent> ItemStages::report_with_start(ItemContext&, const ItemSubject&) {
  return std::nullopt;
}

ItemStages& plain_item_stages() {
  // Built on first use; the language runs this initialization once even when several threads
  // arrive together.
  static PlainItemStages stages;  // stateless
  return stages;
}

asio::awaitable<ItemOutcome> BatchItemStages::run_item_attempts(ItemContext& ctx, const ItemSubject& item) {
  co_return co_await processor::run_item_attempts(ctx, item, timings_);
}

asio::awaitable<void> BatchItemStages::complete_batch_item(ItemContext& ctx, const ItemSubject& item,
                                                           const ItemCompleted& done) {
  // The `processor::` prefix picks the free function. The bare name would find this method, which
  // would then call itself without end.
  co_await processor::complete_batch_item(ctx, item, done);
}

std::optional<BatchItemEvent> BatchItemStages::report_with_start(ItemContext& ctx, const ItemSubject& item) {
  return processor::report_with_start(ctx, item);
}

ItemStages& batch_item_stages() {
  static BatchItemStages stages;  // stateless apart from its constant timings
  return stages;
}

}  // namespace marlix::processor
