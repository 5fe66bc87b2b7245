#include "processor/item_task.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <functional>

#include "db/batch_items.hpp"
#include "db/legacy_tasks.hpp"
#include "gateway/server_backends.hpp"
#include "json/builders.hpp"
#include "plugin_core/hooks.hpp"
#include "processor/item_events.hpp"
#include "processor/item_stages.hpp"
#include "run_control/start_gate.hpp"
#include "runtime/runtime.hpp"
#include "server_generation/media_upload.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"

namespace marlix::processor {

namespace asio = boost::asio;

std::string generate_item_id(Core& core, std::string_view file_name) {
  return std::string(file_name) + "-" + std::to_string(core.id_clock.next());
}

namespace {

// Written with the item's start report, in its transaction: the legacy log row (informational: a failed write does
// not hold the item up), and billing columns naming no task, as a re-run item's row may still name the task of its
// earlier run and the item holds none yet.
RecordWrite start_records(const ItemContext& ctx, const std::string& item_id, const std::filesystem::path& path) {
  const ItemTemplate& t = ctx.item_template;
  std::string prompt = t.official_special_name ? "官方特调：" + *t.official_special_name : t.prompt;
  return [item_id, original = paths::path_to_text(path), prompt = std::move(prompt),
          model = t.model](db::StatementCache& db) {
    (void)db::set_batch_item_billing(db, item_id, std::nullopt, std::nullopt);
    (void)db::insert_task(db, item_id, original, prompt, model);
  };
}

void fire_before_upload_hook(Core& core, const std::string& item_id, const std::filesystem::path& path) {
  plugin_core::broadcast_plugin_event(core.plugins, "hook:before_upload",
                                      json::sorted_object({{"local_path", json::from_text(paths::path_to_text(path))},
                                                           {"task_id", json::from_text(item_id)}}));
}

// The photo as the server route uploads it, when the item will upload it: a failure to read is left to the upload,
// which reports it in the item's attempt as before.
asio::awaitable<std::optional<upload::PreparedUpload>> prepare_photo(RunShared& run, const BatchInput& input) {
  const ItemTemplate& t = run.item_template;
  const bool remembered = input.input_image_url && !text::is_blank(*input.input_image_url);
  if (!is_server_backend(t.backend) || remembered) co_return std::nullopt;
  server_generation::MediaUpload originals;
  originals.kind = "originals";
  GatewayContext gateway{run.core.runtime, run.diagnostics};
  auto prepared = co_await server_generation::prepare_local_upload(gateway, originals, input.path.string());
  if (!prepared) co_return std::nullopt;
  co_return std::move(*prepared);
}

}  // namespace

ItemFailed item_failed_with(std::string_view technical, std::uint32_t retry_count) {
  return ItemFailed{user_error_message(technical), retry_count, server_reply_text(technical)};
}

BatchItemEvent make_item_event(const ItemContext& ctx, const ItemSubject& item, std::string type, std::string status,
                               std::string progress_text, std::uint32_t retry_count) {
  BatchItemEvent e;
  e.type = std::move(type);
  e.batch_run_id = ctx.item_template.run_id;
  e.item_id = item.item_id;
  e.index = item.index;
  e.total = item.total;
  e.original_path = item.path;
  e.input_image_url = ctx.input_image_url;
  e.status = std::move(status);
  e.progress_text = std::move(progress_text);
  e.retry_count = retry_count;
  return e;
}

asio::awaitable<void> process_batch_item(std::shared_ptr<RunShared> run, BatchInput input, std::uint64_t position) {
  Core& core = run->core;
  if (core.run_control.stop_requested()) co_return;
  // A stop asked for while the item waits for its start ends the wait: a stopped run answers at once, not after
  // every permit holder has slept out its turn at the gate.
  const std::function<bool()> stop_wanted = [&core] { return core.run_control.stop_requested(); };
  // The photo is read and fitted while the item waits for its turn, not between its turn and its first request.
  // The wait starts first, so that the items still take their turns in their order.
  using namespace boost::asio::experimental::awaitable_operators;
  asio::awaitable<bool> turn = wait_request_start_interval(core.start_gate, stop_wanted);
  asio::awaitable<std::optional<upload::PreparedUpload>> photo = prepare_photo(*run, input);
  auto [may_start, prepared] = co_await (std::move(turn) && std::move(photo));
  if (!may_start || core.run_control.stop_requested()) co_return;

  ItemContext ctx{core, run->diagnostics, run->item_template, run->client, {}, {}, {}};
  ctx.input_image_url = input.input_image_url;
  ctx.prepared_input = std::move(prepared);

  ItemSubject item;
  item.path = input.path;
  item.position = position;
  item.count = run->count;
  item.index = input.index.value_or(position);
  item.total = input.total.value_or(run->count);
  item.file_name = paths::file_name_of_text_or(paths::path_to_text(input.path), "");
  item.item_id = input.item_id ? *input.item_id : generate_item_id(core, item.file_name);
  item.retry_count = input.retry_count;

  const bool retry = input.retry_count != 0;
  BatchItemEvent started = make_item_event(ctx, item, "item_started", retry ? "retrying" : "started",
                                           retry ? "正在重试" : "正在准备图片", input.retry_count);
  RecordWrite records = start_records(ctx, item.item_id, item.path);
  std::vector<BatchItemEvent> reports;
  reports.push_back(std::move(started));
  if (auto first = run->stages.report_with_start(ctx, item)) reports.push_back(std::move(*first));
  co_await record_item_events(core, run->diagnostics, std::move(reports), std::move(records));
  fire_before_upload_hook(core, item.item_id, item.path);

  const ItemOutcome outcome = co_await run->stages.run_item_attempts(ctx, item);
  if (const auto* done = std::get_if<ItemCompleted>(&outcome)) {
    co_await run->stages.complete_batch_item(ctx, item, *done);
    // Counted whatever the completion managed (an original that could not be moved aside included).
    run->succeeded.fetch_add(1);
  } else if (const auto* failed = std::get_if<ItemFailed>(&outcome)) {
    // The card keeps the user's message; the item's progress text also says what the server answered.
    std::string progress = failed->server_text ? "处理失败：" + *failed->server_text : std::string("处理失败");
    BatchItemEvent e = make_item_event(ctx, item, "item_failed", "failed", std::move(progress), failed->retry_count);
    e.error_message = failed->message;
    co_await record_item_event(core, run->diagnostics, std::move(e));
    run->failed.fetch_add(1);
  } else {
    const auto& cancelled = std::get<ItemCancelled>(outcome);
    BatchItemEvent e = make_item_event(ctx, item, "item_cancelled", "cancelled", "已停止", cancelled.retry_count);
    co_await record_item_event(core, run->diagnostics, std::move(e));
  }
}

}  // namespace marlix::processor
