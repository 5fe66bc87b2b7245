#include "generation_client/official_pipeline.hpp"

#include "generation_client/generate.hpp"
#include "generation_client/single_frame_step_log.hpp"
#include "json/builders.hpp"

namespace marlix {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kStepName = "official_pipeline_step";

GenerationOutcome failure_outcome(std::string message, std::optional<std::string> main_image_upload = std::nullopt) {
  GenerationOutcome outcome;
  outcome.message = std::move(message);
  outcome.uploaded.input_url = std::move(main_image_upload);
  return outcome;
}

}  // namespace

asio::awaitable<GenerationOutcome> run_official_pipeline(Core& core, DiagnosticsSink& diagnostics,
                                                         const OfficialPipeline& pipeline, OfficialPipelineRun run) {
  if (pipeline.steps.empty()) co_return failure_outcome("官方特调管线没有可执行步骤");
  const std::string failure = std::string(pipeline.name) + "处理失败，请重试或导出诊断包联系支持";
  const json::Value pipeline_id = json::from_text(pipeline.id);
  std::optional<std::string> main_image_url = run.main_image_url;
  std::optional<std::string> main_image_upload;  // made by a step before the last, reported whatever the end
  auto log = [&](std::string_view status, std::string_view message, json::Value details) {
    log_single_frame_step(diagnostics, run.window, run.task_id, run.trace_id, kStepName, status, message,
                          std::move(details));
  };

  const std::size_t n = pipeline.steps.size();
  std::optional<std::string> previous_result;
  for (std::size_t index = 0; index < n; ++index) {
    const std::uint64_t i = index + 1;
    const OfficialPipelineStep& step = pipeline.steps[index];
    auto resolved = resolve_step_backend(pipeline, step, run.selected_backend);
    if (!resolved) {
      log("error", failure,
          json::sorted_object({{"pipeline_id", pipeline_id},
                               {"step", json::Value(i)},
                               {"selected_backend", json::from_text(run.selected_backend)},
                               {"error", json::from_text(resolved.error())}}));
      co_return failure_outcome(failure, main_image_upload);
    }
    const bool last = i == n;
    log("start", last ? "正在生成精修结果" : "正在优化服装商品图",
        json::sorted_object({{"pipeline_id", pipeline_id},
                             {"pipeline_name", json::from_text(pipeline.name)},
                             {"backend", json::from_text(resolved->backend)},
                             {"model", json::from_text(resolved->model)},
                             {"aspect_ratio", json::from_text(resolved->aspect_ratio)},
                             {"step", json::Value(i)}}));

    // The step's main-image address: chained, or the run's.
    std::optional<std::string> step_input_url = resolved->chain_previous_output ? previous_result : main_image_url;
    GenerationRequest request;
    request.client = run.client;
    request.backend = resolved->backend;
    request.model = resolved->model;
    request.prompt = resolved->prompt;
    request.aspect_ratio = resolved->aspect_ratio;
    request.cloud_server = run.cloud_server.value_or("");
    request.token = run.token.value_or("");
    request.output_dir = run.staging_dir;
    request.input_path = run.input_path;
    request.input_url = std::move(step_input_url);
    if (resolved->attach_run_image && main_image_url) request.reference_urls.push_back(*main_image_url);
    request.refine = true;
    request.progress_sink = run.window;
    const json::Value step_backend = json::from_text(resolved->backend);
    const json::Value step_model = json::from_text(resolved->model);

    if (!last) {
      AddressAnswer answer = co_await run_generation_step(core, diagnostics, std::move(request));
      auto& result = answer.address;
      if (!result) {
        log("error", failure,
            json::sorted_object({{"pipeline_id", pipeline_id},
                                 {"step", json::Value(i)},
                                 {"backend", step_backend},
                                 {"model", step_model},
                                 {"error", json::from_text(result.error())}}));
        co_return failure_outcome(failure, main_image_upload);
      }
      // An upload this step made of the run's photo is remembered for the run and the later steps' references.
      if (!resolved->chain_previous_output && answer.uploaded.input_url) {
        main_image_url = answer.uploaded.input_url;
        main_image_upload = std::move(answer.uploaded.input_url);
      }
      previous_result = std::move(*result);
      log("success", "精修准备已完成", json::sorted_object({{"pipeline_id", pipeline_id}, {"step", json::Value(i)}}));
      continue;
    }
    GenerationOutcome outcome = co_await generate_and_save(core, diagnostics, std::move(request));
    // The run reports the upload of its photo an earlier step made, as the run's remembered address; the last
    // step's uploads serve that step alone.
    outcome.uploaded = UploadedAddresses{main_image_upload, std::nullopt};
    if (outcome.saved) co_return outcome;
    log("error", failure,
        json::sorted_object({{"pipeline_id", pipeline_id},
                             {"step", json::Value(i)},
                             {"backend", step_backend},
                             {"model", step_model},
                             {"error", json::from_text(outcome.message)}}));
    co_return failure_outcome(failure, main_image_upload);
  }
  co_return failure_outcome(failure, main_image_upload);  // not reached: the last step returns
}

}  // namespace marlix
