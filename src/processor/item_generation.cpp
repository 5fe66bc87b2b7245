/*
 * Runs one generation attempt of a batch item, either as a single plain request or as the steps of
 * an official preset. generate_item_result picks the path, and both hand back an outcome or
 * `Stopped`; a stop passes through forced_stop, which reports it and settles the charge before the
 * attempt ends. The paths share the item's context, whose prepared input goes to the first request
 * built and whose flag keeps an early "generating" report from being made twice. The address slot
 * carries an upload over to later attempts.
 */
#include "processor/item_generation.hpp"

#include <utility>

#include "db/batch_items.hpp"
#include "generation_client/generate.hpp"
#include "generation_client/official_pipeline.hpp"
#include "json/builders.hpp"
#include "processor/item_events.hpp"

namespace marlix::processor {

namespace asio = boost::asio;

namespace {

json::Value trace_of(const ItemContext& ctx) {
  return json::from_optional_text(ctx.item_template.trace_id);
}

// Fills what both paths have in common; backend, prompt and output directory are left unset here.
// The request holds plain pointers into the context, which must therefore outlive it.
GenerationRequest base_request(ItemContext& ctx, const ItemSubject& item) {
  const ItemTemplate& t = ctx.item_template;
  GenerationRequest r;
  r.client = &ctx.client;
  r.cloud_server = t.cloud_server;
  r.token = t.token;
  r.progress_sink = &ctx.core.host;
  r.input_path = item.path.string();
  // Taken out of the context, so one request carries it: the first preset step or the first
  // attempt. Requests built later find it empty unless the context has been filled again.
  r.prepared_input = std::exchange(ctx.prepared_input, std::nullopt);
  r.quality = t.quality;
  r.moderation = t.moderation;
  return r;
}

// `input_url` is a reference, so the slot or carry behind it must exist until the report is done;
// the callers here await it at once.
asio::awaitable<void> report_generating(ItemContext& ctx, const ItemSubject& item, std::string progress_text,
                                        const std::optional<std::string>& input_url, std::uint32_t retry_count) {
  BatchItemEvent e = make_item_event(ctx, item, "item_progress", "generating", std::move(progress_text), retry_count);
  e.input_image_url = input_url;
  co_await record_item_event(ctx.core, ctx.diagnostics, std::move(e));
}

asio::awaitable<Stopped> forced_stop(ItemContext& ctx, const ItemSubject& item) {
  // `position` counts from 0 and the progress line from 1, so the first item shows as 1.
  emit_file_progress(ctx.core, ctx.diagnostics, item.position + 1, item.count, item.file_name, "error",
                     kForcedStopText);
  co_await settle_item_charge(ctx, item, generation_run::Settlement::Abandoned);
  co_return Stopped{};
}

asio::awaitable<OrStopped<GenerationOutcome>> plain_generation(ItemContext& ctx, const ItemSubject& item,
                                                               std::optional<std::string>& input_url_slot,
                                                               std::uint32_t retry_count) {
  // Reading the flag also clears it: an early report from report_with_start stands in for the
  // first attempt's report only, and a retry reports again with its own count.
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
  // The stop is dealt with first, since std::get below throws when the variant holds `Stopped`.
  if (std::holds_alternative<Stopped>(result)) co_return co_await forced_stop(ctx, item);
  // The upload of the item's photo serves its later attempts, whether or not this one succeeded.
  if (auto& uploaded = std::get<GenerationOutcome>(result).uploaded.input_url) input_url_slot = *uploaded;
  co_return result;
}

asio::awaitable<OrStopped<GenerationOutcome>> pipeline_generation(ItemContext& ctx, const ItemSubject& item,
                                                                  const OfficialPipeline& pipeline,
                                                                  std::optional<std::string>& input_url_slot,
                                                                  std::uint32_t retry_count) {
  const ItemTemplate& t = ctx.item_template;
  // Common fields of the step records; an entry of `more` with the same key replaces the common
  // one.
  const auto step_details = [&](const PresetStepView& v,
                                std::initializer_list<std::pair<std::string, json::Value>> more) {
    std::map<std::string, json::Value> d{{"trace_id", trace_of(ctx)},
                                         {"batch_run_id", json::from_text(t.run_id)},
                                         {"pipeline_id", json::from_text(pipeline.id)},
                                         {"step", json::Value(v.number)},
                                         {"step_label", json::from_text(v.step->name)}};
    for (const auto& [k, value] : more) d[k] = value;
    return json::sorted_object(std::move(d));
  };
  // A working copy of the address. The hooks refer to `carry` and to other locals of this
  // coroutine, so the preset has to be awaited here, while they exist.
  PresetCarry carry{input_url_slot, std::nullopt};

  PresetStepHooks hooks;
  hooks.keep_upload_of_failed_step = true;  // the item's later attempts reuse it
  hooks.carry_mask = true;
  hooks.base_request = [&ctx, &item, &t](const PresetStepView& v) {
    GenerationRequest r = base_request(ctx, item);
    // Only the last step is given the output directory; the steps before it yield an address, not
    // a saved file.
    if (v.last) r.output_dir = t.output_dir.string();
    return r;
  };
  // Logs the run's backend, since resolving the step's own has just failed; step_started and
  // step_failed read `v.resolved` and need it set.
  hooks.resolve_failed = [&](const PresetStepView& v, const std::string& error) {
    ctx.diagnostics.record_event(
        "error", "official_pipeline_step_resolve_failed", "official pipeline step backend resolution failed",
        step_details(v, {{"selected_backend", json::from_text(t.backend)}, {"error", json::from_text(error)}}));
  };
  hooks.step_started = [&](const PresetStepView& v) -> asio::awaitable<void> {
    // Reported without looking at `generating_reported`, as report_with_start declines presets.
    // The address is read from `carry` when the step starts, so it shows what earlier steps left
    // there.
    co_await report_generating(ctx, item, v.last ? "正在生成精修结果" : "正在优化服装商品图", carry.main_image_url,
                               retry_count);
    ctx.diagnostics.record_event("info", "official_pipeline_step_start", "official pipeline step started",
                                 step_details(v, {{"pipeline_name", json::from_text(pipeline.name)},
                                                  {"backend", json::from_text(v.resolved->backend)},
                                                  {"model", json::from_text(v.resolved->model)},
                                                  {"aspect_ratio", json::from_text(v.resolved->aspect_ratio)},
                                                  {"has_previous_result", json::Value(v.has_previous_result)}}));
  };
  hooks.step_done = [](const PresetStepView&) {};
  hooks.step_failed = [&](const PresetStepView& v, const std::string& error) {
    ctx.diagnostics.record_event("error", "official_pipeline_step_failed", "official pipeline step failed",
                                 step_details(v, {{"backend", json::from_text(v.resolved->backend)},
                                                  {"model", json::from_text(v.resolved->model)},
                                                  {"error", json::from_text(error)}}));
  };
  // An empty optional is the hooks' sign for a forced stop. Anything else is passed on as the
  // step's answer, so an ordinary failure must not be turned into an empty value here.
  hooks.run_step = [&ctx](GenerationRequest r) -> asio::awaitable<std::optional<AddressAnswer>> {
    OrStopped<AddressAnswer> result = co_await run_generation_step_or_stop(ctx.core, ctx.diagnostics, std::move(r));
    if (std::holds_alternative<Stopped>(result)) co_return std::nullopt;
    co_return std::move(std::get<AddressAnswer>(result));
  };
  hooks.run_last = [&ctx](GenerationRequest r) -> asio::awaitable<std::optional<GenerationOutcome>> {
    OrStopped<GenerationOutcome> result = co_await generate_and_save_or_stop(ctx.core, ctx.diagnostics, std::move(r));
    if (std::holds_alternative<Stopped>(result)) co_return std::nullopt;
    co_return std::move(std::get<GenerationOutcome>(result));
  };

  std::optional<GenerationOutcome> outcome = co_await step_official_preset(pipeline, t.backend, carry, hooks);
  // Written back before the stop test, so that an address gained in an early step outlasts a stop
  // or a failed outcome.
  input_url_slot = carry.main_image_url;
  if (!outcome) co_return co_await forced_stop(ctx, item);
  co_return std::move(*outcome);
}

}  // namespace

const OfficialPipeline* item_pipeline(const ItemTemplate& t) {
  return t.official_special_id ? find_official_pipeline(*t.official_special_id) : nullptr;
}

std::optional<BatchItemEvent> report_with_start(ItemContext& ctx, const ItemSubject& item) {
  if (!is_server_backend(ctx.item_template.backend) || item_pipeline(ctx.item_template)) return std::nullopt;
  // The flag is a promise that the returned event will be recorded: plain_generation skips its own
  // report because of it, so a caller that drops the event leaves the state unreported.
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

asio::awaitable<void> settle_item_charge(ItemContext& ctx, const ItemSubject& item, generation_run::Settlement how) {
  if (!ctx.charge.open()) co_return;
  // The settlement comes before the row is cleared, so a crash between the two leaves the row
  // still naming the charge.
  co_await ctx.charge.settle(how);
  if (how == generation_run::Settlement::Delivered) co_return;
  Core& core = ctx.core;
  // The write refers to the item's id, not to a copy, so `item` has to stay alive until the group
  // has committed and the await below resumes.
  const std::string& id = item.item_id;
  db::GroupedWrites::Write write = [&id](db::StatementCache& db) {
    return db::set_batch_item_billing(db, id, std::nullopt, std::nullopt);
  };
  // The row is only a record for the recovery; the item goes on whatever it says.
  (void)co_await write_with_other_items(core, std::move(write));
}

// Both results share one message text; the level and the event name tell them apart.
void log_backend_result(const ItemContext& ctx, std::string_view file_name, std::string_view message, bool success) {
  ctx.diagnostics.record_event(success ? "info" : "error", success ? "backend_result_success" : "backend_result_failed",
                               "backend result received",
                               json::sorted_object({{"batch_run_id", json::from_text(ctx.item_template.run_id)},
                                                    {"file_name", json::from_text(file_name)},
                                                    {"message", json::from_text(message)},
                                                    {"trace_id", trace_of(ctx)}}));
}

}  // namespace marlix::processor
