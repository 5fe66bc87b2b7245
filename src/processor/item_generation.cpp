#include "processor/item_generation.hpp"

#include <utility>

#include "db/batch_items.hpp"
#include "generation_client/generate.hpp"
#include "json/builders.hpp"
#include "processor/item_events.hpp"

namespace marlix::processor {

namespace asio = boost::asio;

namespace {

GenerationOutcome failure_outcome(std::string message) {
  GenerationOutcome outcome;
  outcome.message = std::move(message);
  return outcome;
}

json::Value trace_of(const ItemContext& ctx) {
  return json::from_optional_text(ctx.item_template.trace_id);
}

GenerationRequest base_request(ItemContext& ctx, const ItemSubject& item) {
  const ItemTemplate& t = ctx.item_template;
  GenerationRequest r;
  r.client = &ctx.client;
  r.cloud_server = t.cloud_server;
  r.token = t.token;
  r.progress_sink = &ctx.core.host;
  r.input_path = item.path.string();
  r.prepared_input = std::exchange(ctx.prepared_input, std::nullopt);
  r.quality = t.quality;
  r.moderation = t.moderation;
  return r;
}

asio::awaitable<void> report_generating(ItemContext& ctx, const ItemSubject& item, std::string progress_text,
                                        const std::optional<std::string>& input_url, std::uint32_t retry_count) {
  BatchItemEvent e = make_item_event(ctx, item, "item_progress", "generating", std::move(progress_text), retry_count);
  e.input_image_url = input_url;
  co_await record_item_event(ctx.core, ctx.diagnostics, std::move(e));
}

asio::awaitable<Stopped> forced_stop(ItemContext& ctx, const ItemSubject& item) {
  emit_file_progress(ctx.core, ctx.diagnostics, item.position + 1, item.count, item.file_name, "error",
                     kForcedStopText);
  co_await let_go_of_item_task(ctx, item);
  co_return Stopped{};
}

asio::awaitable<OrStopped<GenerationOutcome>> plain_generation(ItemContext& ctx, const ItemSubject& item,
                                                               std::optional<std::string>& input_url_slot,
                                                               std::uint32_t retry_count) {
  if (!std::exchange(ctx.generating_reported, false)) {
    co_await report_generating(ctx, item, "正在生成", input_url_slot, retry_count);
  }
  const ItemTemplate& t = ctx.item_template;
  GenerationRequest r = base_request(ctx, item);
  r.backend = t.backend;
  r.output_dir = t.output_dir.string();
  r.prompt = t.effective_prompt;
  r.model = t.model;
  r.aspect_ratio = t.aspect_ratio;
  r.input_url = input_url_slot;
  r.refine = t.is_refine_mode;
  OrStopped<GenerationOutcome> result = co_await generate_and_save_or_stop(ctx.core, ctx.diagnostics, std::move(r));
  if (std::holds_alternative<Stopped>(result)) co_return co_await forced_stop(ctx, item);
  // The upload of the item's photo serves its later attempts, whether or not this one succeeded.
  if (auto& uploaded = std::get<GenerationOutcome>(result).uploaded.input_url) input_url_slot = *uploaded;
  co_return result;
}

asio::awaitable<OrStopped<GenerationOutcome>> pipeline_generation(ItemContext& ctx, const ItemSubject& item,
                                                                  const OfficialPipeline& pipeline,
                                                                  std::optional<std::string>& input_url_slot,
                                                                  std::uint32_t retry_count) {
  if (pipeline.steps.empty()) co_return failure_outcome("官方特调管线没有可执行步骤");
  const ItemTemplate& t = ctx.item_template;
  const std::string failure = std::string(pipeline.name) + "处理失败，请重试或导出诊断包联系支持";
  const std::size_t n = pipeline.steps.size();
  std::optional<std::string> previous_result;
  std::optional<std::string> mask_url;  // one for the whole preset, as one generation has one mask
  for (std::size_t index = 0; index < n; ++index) {
    const std::uint64_t number = index + 1;
    const OfficialPipelineStep& step = pipeline.steps[index];
    const auto step_details = [&](std::initializer_list<std::pair<std::string, json::Value>> more) {
      std::map<std::string, json::Value> d{{"trace_id", trace_of(ctx)},
                                           {"batch_run_id", json::from_text(t.run_id)},
                                           {"pipeline_id", json::from_text(pipeline.id)},
                                           {"step", json::Value(number)},
                                           {"step_label", json::from_text(step.name)}};
      for (const auto& [k, v] : more) d[k] = v;
      return json::sorted_object(std::move(d));
    };
    auto resolved = resolve_step_backend(pipeline, step, t.backend);
    if (!resolved) {
      ctx.diagnostics.record_event("error", "official_pipeline_step_resolve_failed",
                                   "official pipeline step backend resolution failed",
                                   step_details({{"selected_backend", json::from_text(t.backend)},
                                                 {"error", json::from_text(resolved.error())}}));
      co_return failure_outcome(failure);
    }
    const bool last = number == n;
    co_await report_generating(ctx, item, last ? "正在生成精修结果" : "正在优化服装商品图", input_url_slot,
                               retry_count);
    ctx.diagnostics.record_event("info", "official_pipeline_step_start", "official pipeline step started",
                                 step_details({{"pipeline_name", json::from_text(pipeline.name)},
                                               {"backend", json::from_text(resolved->backend)},
                                               {"model", json::from_text(resolved->model)},
                                               {"aspect_ratio", json::from_text(resolved->aspect_ratio)},
                                               {"has_previous_result", json::Value(previous_result.has_value())}}));

    std::optional<std::string> step_input_url = resolved->chain_previous_output ? previous_result : input_url_slot;
    GenerationRequest r = base_request(ctx, item);
    r.backend = resolved->backend;
    r.prompt = resolved->prompt;
    r.model = resolved->model;
    r.aspect_ratio = resolved->aspect_ratio;
    r.input_url = step_input_url;
    r.mask_url = mask_url;
    if (resolved->attach_run_image && input_url_slot) r.reference_urls.push_back(*input_url_slot);
    r.refine = true;
    const auto step_failed = [&](const std::string& error) {
      ctx.diagnostics.record_event("error", "official_pipeline_step_failed", "official pipeline step failed",
                                   step_details({{"backend", json::from_text(resolved->backend)},
                                                 {"model", json::from_text(resolved->model)},
                                                 {"error", json::from_text(error)}}));
    };

    if (!last) {
      OrStopped<AddressAnswer> result = co_await run_generation_step_or_stop(ctx.core, ctx.diagnostics, std::move(r));
      if (std::holds_alternative<Stopped>(result)) co_return co_await forced_stop(ctx, item);
      AddressAnswer& answer = std::get<AddressAnswer>(result);
      // The upload of the item's photo this step made serves the later steps and attempts, even after a failure.
      if (answer.uploaded.input_url && !resolved->chain_previous_output) input_url_slot = answer.uploaded.input_url;
      if (answer.uploaded.mask_url) mask_url = answer.uploaded.mask_url;
      if (!answer.address) {
        step_failed(answer.address.error());
        co_return failure_outcome(failure);
      }
      previous_result = std::move(*answer.address);
      continue;
    }
    r.output_dir = t.output_dir.string();
    OrStopped<GenerationOutcome> result = co_await generate_and_save_or_stop(ctx.core, ctx.diagnostics, std::move(r));
    if (std::holds_alternative<Stopped>(result)) co_return co_await forced_stop(ctx, item);
    GenerationOutcome& outcome = std::get<0>(result);
    if (outcome.saved) co_return std::move(outcome);
    step_failed(outcome.message);
    co_return failure_outcome(failure);
  }
  co_return failure_outcome(failure);  // not reached: the last step returns
}

}  // namespace

const OfficialPipeline* item_pipeline(const ItemTemplate& t) {
  return t.official_special_id ? find_official_pipeline(*t.official_special_id) : nullptr;
}

std::optional<BatchItemEvent> report_with_start(ItemContext& ctx, const ItemSubject& item) {
  if (!is_server_backend(ctx.item_template.backend) || item_pipeline(ctx.item_template)) return std::nullopt;
  ctx.generating_reported = true;
  return make_item_event(ctx, item, "item_progress", "generating", "正在生成", item.retry_count);
}

asio::awaitable<OrStopped<GenerationOutcome>> generate_item_result(ItemContext& ctx, const ItemSubject& item,
                                                                   std::optional<std::string>& input_url_slot,
                                                                   std::uint32_t retry_count) {
  if (const OfficialPipeline* pipeline = item_pipeline(ctx.item_template)) {
    co_return co_await pipeline_generation(ctx, item, *pipeline, input_url_slot, retry_count);
  }
  co_return co_await plain_generation(ctx, item, input_url_slot, retry_count);
}

asio::awaitable<void> let_go_of_item_task(ItemContext& ctx, const ItemSubject& item) {
  if (!ctx.running_cost.counted()) co_return;
  ctx.running_cost.release();
  ctx.cloud_task_id.reset();
  Core& core = ctx.core;
  const std::string& id = item.item_id;
  db::GroupedWrites::Write write = [&id](db::StatementCache& db) {
    return db::set_batch_item_billing(db, id, std::nullopt, std::nullopt);
  };
  // The row is only a record for the recovery; the item goes on whatever it says.
  (void)co_await write_with_other_items(core, std::move(write));
}

void log_backend_result(const ItemContext& ctx, std::string_view file_name, std::string_view message, bool success) {
  ctx.diagnostics.record_event(success ? "info" : "error", success ? "backend_result_success" : "backend_result_failed",
                               "backend result received",
                               json::sorted_object({{"batch_run_id", json::from_text(ctx.item_template.run_id)},
                                                    {"file_name", json::from_text(file_name)},
                                                    {"message", json::from_text(message)},
                                                    {"trace_id", trace_of(ctx)}}));
}

}  // namespace marlix::processor
