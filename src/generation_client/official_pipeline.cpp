/*
 * Runs a preset's steps one after another, feeding what one step produced into later ones. The
 * stepper resolves a step's backend, builds its request from the caller's base request plus the
 * step's own values, and awaits a hook that does the work. Three addresses travel between
 * iterations: the previous result, the mask, and the run's image in the carry. The pipeline run is
 * a caller of that stepper: its hooks log each step and pass it to the generation functions, and
 * at the end it replaces the outcome's uploads with the carried one.
 */
#include "generation_client/official_pipeline.hpp"

#include "generation_client/generate.hpp"
#include "generation_client/single_frame_step_log.hpp"
#include "json/builders.hpp"

namespace marlix {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kStepName = "official_pipeline_step";

// Assignments here overwrite what the base request held, while references are appended, so those
// the base request already carries stay in front.
GenerationRequest step_request(const PresetStepHooks& hooks, const PresetStepView& view, const PresetCarry& carry,
                               const std::optional<std::string>& previous_result,
                               const std::optional<std::string>& mask_url) {
  const ResolvedPipelineStep& resolved = *view.resolved;
  GenerationRequest request = hooks.base_request(view);
  request.backend = resolved.backend;
  request.model = resolved.model;
  request.prompt = resolved.prompt;
  request.aspect_ratio = resolved.aspect_ratio;
  // The step's main-image address: chained, or the run's.
  request.input_url = resolved.chain_previous_output ? previous_result : carry.main_image_url;
  // With carry_mask off, the mask address of the base request is left as it was.
  if (hooks.carry_mask) request.mask_url = mask_url;
  // Reads the carry, so an image address uploaded by an earlier step is attached as well; without
  // an address nothing is added.
  if (resolved.attach_run_image && carry.main_image_url) request.reference_urls.push_back(*carry.main_image_url);
  request.refine = true;
  return request;
}

// A chaining step's input is the previous result, so an upload it made is not the run's image and
// must not replace the carried address.
void remember_upload(const ResolvedPipelineStep& resolved, UploadedAddresses& uploaded, PresetCarry& carry) {
  if (resolved.chain_previous_output || !uploaded.input_url) return;
  // Copy first, move second: in the other order this field would receive a moved-from string.
  carry.main_image_url = uploaded.input_url;
  carry.main_image_upload = std::move(uploaded.input_url);
}

}  // namespace

asio::awaitable<std::optional<GenerationOutcome>> step_official_preset(const OfficialPipeline& pipeline,
                                                                       std::string_view selected_backend,
                                                                       PresetCarry& carry,
                                                                       const PresetStepHooks& hooks) {
  if (pipeline.steps.empty()) co_return failed_outcome("官方特调管线没有可执行步骤");
  const std::string failure = std::string(pipeline.name) + "处理失败，请重试或导出诊断包联系支持";
  const std::size_t n = pipeline.steps.size();
  std::optional<std::string> previous_result;
  std::optional<std::string> mask_url;
  for (std::size_t index = 0; index < n; ++index) {
    PresetStepView view;
    // With three steps, indexes 0 to 2 become numbers 1 to 3 and only number 3 is last. A preset
    // of one step goes straight to run_last, and run_step is not called.
    view.number = index + 1;
    view.last = view.number == n;
    view.step = &pipeline.steps[index];
    view.has_previous_result = previous_result.has_value();
    auto resolved = resolve_step_backend(pipeline, *view.step, selected_backend);
    if (!resolved) {
      // view.resolved is still null at this point, so this hook must not read it.
      hooks.resolve_failed(view, resolved.error());
      co_return failed_outcome(failure);
    }
    // Points into this iteration's local, so a hook must not keep the view beyond the step.
    view.resolved = &*resolved;
    co_await hooks.step_started(view);
    GenerationRequest request = step_request(hooks, view, carry, previous_result, mask_url);

    if (view.last) {
      std::optional<GenerationOutcome> outcome = co_await hooks.run_last(std::move(request));
      // A forced stop and a saved result go back unchanged. An unsaved outcome gives only its
      // message to the hook and is then replaced by the fixed failure.
      if (!outcome || outcome->saved) co_return outcome;
      hooks.step_failed(view, outcome->message);
      co_return failed_outcome(failure);
    }
    std::optional<AddressAnswer> answer = co_await hooks.run_step(std::move(request));
    if (!answer) co_return std::nullopt;
    // Exactly one of the two remember_upload calls can run for a step, which matters because the
    // call moves the address out. Here it comes before the failure check, so a failed step's
    // upload survives; the later one is reached only by a step that succeeded.
    if (hooks.keep_upload_of_failed_step) remember_upload(*resolved, answer->uploaded, carry);
    // A step that uploaded no mask leaves the earlier address standing: one uploaded in step 1
    // still serves step 3.
    if (hooks.carry_mask && answer->uploaded.mask_url) mask_url = answer->uploaded.mask_url;
    if (!answer->address) {
      hooks.step_failed(view, answer->address.error());
      co_return failed_outcome(failure);
    }
    if (!hooks.keep_upload_of_failed_step) remember_upload(*resolved, answer->uploaded, carry);
    // Replaced after each intermediate step, so a chaining step receives the result of the step
    // directly before it.
    previous_result = std::move(*answer->address);
    hooks.step_done(view);
  }
  co_return failed_outcome(failure);  // a preset's last step always returns above
}

asio::awaitable<GenerationOutcome> run_official_pipeline(backends::GenerationServices services,
                                                         DiagnosticsSink& diagnostics, const OfficialPipeline& pipeline,
                                                         OfficialPipelineRun run) {
  const std::string failure = std::string(pipeline.name) + "处理失败，请重试或导出诊断包联系支持";
  const json::Value pipeline_id = json::from_text(pipeline.id);
  // This and the hooks below capture locals and parameters by reference, so none of them may be
  // used after this coroutine ends.
  auto log = [&](std::string_view status, std::string_view message, json::Value details) {
    log_single_frame_step(diagnostics, run.window, run.task_id, run.trace_id, kStepName, status, message,
                          std::move(details));
  };
  // Reads v.resolved and therefore serves only failures after resolution; resolve_failed logs the
  // selected backend instead.
  auto step_error = [&](const PresetStepView& v, const std::string& error) {
    log("error", failure,
        json::sorted_object({{"pipeline_id", pipeline_id},
                             {"step", json::Value(v.number)},
                             {"backend", json::from_text(v.resolved->backend)},
                             {"model", json::from_text(v.resolved->model)},
                             {"error", json::from_text(error)}}));
  };

  // Both flags keep their default of false: a failed step's upload is not remembered, and no mask
  // address passes from step to step.
  PresetStepHooks hooks;
  // Called once per step, so it copies out of `run`; moving would leave the second step with
  // emptied values.
  hooks.base_request = [&run](const PresetStepView&) {
    GenerationRequest request;
    request.client = run.client;
    request.cloud_server = run.cloud_server.value_or("");
    request.token = run.token.value_or("");
    request.output_dir = run.staging_dir;
    request.input_path = run.input_path;
    request.progress_sink = run.window;
    return request;
  };
  hooks.resolve_failed = [&](const PresetStepView& v, const std::string& error) {
    log("error", failure,
        json::sorted_object({{"pipeline_id", pipeline_id},
                             {"step", json::Value(v.number)},
                             {"selected_backend", json::from_text(run.selected_backend)},
                             {"error", json::from_text(error)}}));
  };
  hooks.step_started = [&](const PresetStepView& v) -> asio::awaitable<void> {
    log("start", v.last ? "正在生成精修结果" : "正在优化服装商品图",
        json::sorted_object({{"pipeline_id", pipeline_id},
                             {"pipeline_name", json::from_text(pipeline.name)},
                             {"backend", json::from_text(v.resolved->backend)},
                             {"model", json::from_text(v.resolved->model)},
                             {"aspect_ratio", json::from_text(v.resolved->aspect_ratio)},
                             {"step", json::Value(v.number)}}));
    co_return;
  };
  hooks.step_done = [&](const PresetStepView& v) {
    log("success", "精修准备已完成",
        json::sorted_object({{"pipeline_id", pipeline_id}, {"step", json::Value(v.number)}}));
  };
  hooks.step_failed = step_error;
  // No stop race of its own: the caller races the whole preset.
  hooks.run_step = [&services, &diagnostics](GenerationRequest r) -> asio::awaitable<std::optional<AddressAnswer>> {
    co_return co_await run_generation_step(services, diagnostics, std::move(r));
  };
  hooks.run_last = [&services, &diagnostics](GenerationRequest r) -> asio::awaitable<std::optional<GenerationOutcome>> {
    co_return co_await generate_and_save(services, diagnostics, std::move(r));
  };

  // The upload starts empty even when an address is already known, so what is reported at the end
  // can only be an upload made during this run.
  PresetCarry carry{run.main_image_url, std::nullopt};
  std::optional<GenerationOutcome> outcome =
      co_await step_official_preset(pipeline, run.selected_backend, carry, hooks);
  GenerationOutcome result = outcome ? std::move(*outcome) : failed_outcome(failure);
  // The run reports the upload of its photo an earlier step made, as the run's remembered address; the last
  // step's uploads serve that step alone.
  result.uploaded = UploadedAddresses{carry.main_image_upload, std::nullopt};
  co_return result;
}

}  // namespace marlix
