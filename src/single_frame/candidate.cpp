#include "single_frame/candidate.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <optional>
#include <system_error>

#include "db/connection.hpp"
#include "generation_client/generate.hpp"
#include "generation_client/official_pipeline.hpp"
#include "generation_client/official_presets.hpp"
#include "generation_client/single_frame_step_log.hpp"
#include "generation_client/stop_watch.hpp"
#include "json/builders.hpp"
#include "run_control/start_gate.hpp"
#include "runtime/runtime.hpp"
#include "single_frame/billing.hpp"
#include "single_frame/inputs.hpp"
#include "single_frame/run_support.hpp"
#include "support/os_error.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"
#include "upload/image_hosts.hpp"

namespace marlix::single_frame {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kRunFolderPrefix = ".marlix-run";
constexpr std::string_view kTextToImageStem = "text-to-image";

// The run's own working folder inside the staging folder, removed with whatever is left in it when the run ends.
class RunFolder {
 public:
  RunFolder() = default;
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;
  ~RunFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // Created exclusively, never from a name the page chose, so two runs can never share one.
  Status create(Core& core, const fs::path& staging) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      fs::path candidate = staging / make_timestamped_id(core, kRunFolderPrefix);
      if (::mkdir(candidate.c_str(), 0700) == 0) {
        path_ = std::move(candidate);
        return ok();
      }
      if (errno != EEXIST) return fail("创建单帧暂存目录失败: " + last_os_error_text());
    }
    return fail("创建单帧暂存目录失败: " + os_error_text(EEXIST));
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct BillingState {
  std::optional<double> credits_cost;
  std::optional<std::string> cloud_task_id;
  RunControl::CostReservation held;  // the held cost in the running cost; empty when nothing is counted
  bool from_generation = false;
  // A bill stands that nothing delivered and nobody has asked back yet: a step that throws must still refund it.
  bool refund_owed = false;
};

json::Value size_side(const std::optional<upload::PixelSize>& size, bool width) {
  if (!size) return json::Value();
  return json::Value(static_cast<std::int64_t>(width ? size->width : size->height));
}

std::optional<std::int64_t> side(const std::optional<upload::PixelSize>& size, bool width) {
  if (!size) return std::nullopt;
  return static_cast<std::int64_t>(width ? size->width : size->height);
}

asio::awaitable<Status> generate_steps(CandidateRun& run, SingleFrameTaskDto& task, BillingState& billing) {
  Core& core = run.core;
  const SingleFrameTaskInput& input = run.input;
  auto log = [&](std::string_view step, std::string_view status, std::string_view message, json::Value details) {
    log_single_frame_step(run.diagnostics, &core.host, task.id, run.trace_id, step, status, message,
                          std::move(details));
  };
  auto stopped = [&core, seen = run.force_stops_seen] { return core.run_control.force_stop_count() != seen; };

  // Prompt, preset, check.
  std::string prompt;
  if (auto given = non_empty_trimmed(input.generation_prompt)) {
    prompt = std::move(*given);
  } else {
    prompt = std::string(text::trim(task.prompt));
  }
  const OfficialPipeline* pipeline = nullptr;
  if (task.official_special_id && text::trim(*task.official_special_id) == kRefinePresetId) {
    pipeline = find_official_pipeline(kRefinePresetId);
  }
  const std::string_view checked =
      pipeline && !pipeline->steps.empty() ? pipeline->steps.front().prompt : std::string_view(prompt);
  if (text::is_blank(checked)) {
    log("validate_prompt", "error", "Prompt 为空，无法生成", json::Value::object());
    co_return fail("请先填写 Prompt 或选择官方特调");
  }
  log("validate_prompt", "success", "Prompt 已就绪",
      json::sorted_object({{"official_special_id", json::from_optional_text(task.official_special_id)},
                           {"official_special_name", json::from_optional_text(task.official_special_name)},
                           {"prompt_length", static_cast<std::int64_t>(text::count_chars(prompt))}}));

  // Main image: a regular file only.
  const std::optional<fs::path> main_image_path = existing_file_path(task.source_image_path);
  const std::string stem = paths::file_stem_or(main_image_path, kTextToImageStem);

  // Staging folder, and this run's own folder inside it.
  auto staging = resolve_single_frame_staging_dir(core, task);
  if (!staging) co_return fail(std::move(staging.error()));
  const std::string staging_text = paths::path_to_text(*staging);
  // Folders and SQLite block: they go to the blocking pool, so that the workers stay free for the stop watcher.
  auto record_staging = [&core, &staging_text, &task]() -> Status {
    if (auto made = make_single_frame_staging_dir(core, task); !made) return made;
    auto connection = db::open_database(core.db);
    if (!connection) return fail(std::move(connection.error()));
    return set_single_frame_staging_dir(*connection, task.id, staging_text);
  };
  if (const Status recorded = co_await runtime::blocking(core.runtime, record_staging); !recorded) {
    co_return fail(recorded.error());
  }
  task.staging_dir = staging_text;
  RunFolder run_folder;
  if (auto st = run_folder.create(core, *staging); !st) co_return fail(st.error());

  // Inputs.
  InputRun input_run{core, run.diagnostics, run.client, run.trace_id, run.force_stops_seen};
  auto prepared = co_await prepare_single_frame_inputs(input_run, task, main_image_path);
  if (!prepared) co_return fail(std::move(prepared.error()));
  PreparedRunInputs& images = *prepared;

  // Preview settings.
  std::optional<std::string> quality, moderation;
  if (text::trim(task.backend) == "marlix_preview") {
    quality = task.marlix_preview_quality;
    moderation = task.marlix_preview_moderation;
  }

  // Start spacing, shared with every other generating run of the process.
  log("request_start_throttle", "start", "等待请求启动间隔",
      json::sorted_object({{"interval_ms", static_cast<std::int64_t>(kRequestStartInterval.count())}}));
  if (!co_await wait_request_start_interval(core.start_gate, stopped)) co_return fail(kForcedStopText);

  // Billing on the direct route. A forced stop is seen only once it has returned: the bill then stands.
  const bool server_route = is_server_backend(task.backend);
  if (server_route) {
    billing.from_generation = true;
  } else {
    auto billed =
        co_await create_single_frame_billing_task(core, run.diagnostics, run.client, input, task, prompt, run.trace_id);
    if (!billed) co_return fail(std::move(billed.error()));
    billing.credits_cost = billed->credits_cost;
    billing.cloud_task_id = billed->cloud_task_id;
    if (billed->cost_thousandths > 0)
      billing.held = RunControl::CostReservation(core.run_control, billed->cost_thousandths);
    billing.refund_owed = true;
    if (stopped()) {
      billing.refund_owed = false;  // abandoned with its charge, as the forced-stop warning tells the user
      co_return fail(kForcedStopText);
    }
  }

  // Generation into this run's folder.
  log("backend_start", "start", "开始调用生图后端",
      json::sorted_object({{"backend", json::from_text(task.backend)},
                           {"extra_reference_count", static_cast<std::int64_t>(images.reference_urls.size())},
                           {"has_main_reference", images.has_main_reference},
                           {"has_mask", images.mask_file.has_value()},
                           {"main_upload_height", size_side(images.main_upload_size, false)},
                           {"main_upload_width", size_side(images.main_upload_size, true)},
                           {"model", json::from_text(task.model)}}));
  const std::string output_dir = paths::path_to_text(run_folder.path());
  const std::optional<std::string> main_path_text =
      main_image_path ? std::optional<std::string>(paths::path_to_text(*main_image_path)) : std::nullopt;
  std::optional<GenerationOutcome> generated;
  if (pipeline) {
    OfficialPipelineRun pipeline_run;
    pipeline_run.client = &run.client;
    pipeline_run.window = &core.host;
    pipeline_run.task_id = task.id;
    pipeline_run.trace_id = run.trace_id;
    pipeline_run.selected_backend = task.backend;
    pipeline_run.cloud_server = input.cloud_server;
    pipeline_run.token = input.token;
    pipeline_run.staging_dir = output_dir;
    pipeline_run.input_path = main_path_text;
    pipeline_run.main_image_url = images.main_image_url;
    auto work = run_official_pipeline(core, run.diagnostics, *pipeline, std::move(pipeline_run));
    generated = co_await unless_forced_stop(core.run_control, run.force_stops_seen, std::move(work));
  } else {
    GenerationRequest request;
    request.client = &run.client;
    request.backend = task.backend;
    request.cloud_server = input.cloud_server.value_or("");
    request.token = input.token.value_or("");
    request.output_dir = output_dir;
    request.prompt = prompt;
    request.model = task.model;
    request.aspect_ratio = task.aspect_ratio;
    request.progress_sink = &core.host;
    request.input_url = images.main_image_url;
    request.reference_urls = images.reference_urls;
    request.mask_url = images.mask_image_url;
    request.input_path = main_path_text;
    request.quality = quality;
    request.moderation = moderation;
    if (images.mask_file) request.mask_path = paths::path_to_text(*images.mask_file);
    request.input_size = images.main_upload_size;
    request.refine = input.is_refine_mode.value_or(false);
    auto work = generate_and_save(core, run.diagnostics, std::move(request));
    generated = co_await unless_forced_stop(core.run_control, run.force_stops_seen, std::move(work));
  }

  // Write-back, also for a failed or stopped generation: an upload the gateway made is reused next time. A stopped
  // generation reports none, so the run keeps the addresses it started with.
  if (generated) {
    if (generated->uploaded.input_url) images.main_image_url = generated->uploaded.input_url;
    if (generated->uploaded.mask_url) images.mask_image_url = generated->uploaded.mask_url;
  }
  const auto main_size = images.main_image_url ? images.main_upload_size : std::nullopt;
  const auto mask_size = images.mask_image_url ? images.main_upload_size : std::nullopt;
  task.input_image_url = images.main_image_url;
  task.mask_image_url = images.mask_image_url;
  task.input_image_upload_width = side(main_size, true);
  task.input_image_upload_height = side(main_size, false);
  task.mask_image_upload_width = side(mask_size, true);
  task.mask_image_upload_height = side(mask_size, false);
  task.upload_cache_version = upload::kUploadCacheVersion;

  // A forced stop abandons the charge with the run, as the page's warning says: no refund, no candidate.
  if (!generated) {
    billing.refund_owed = false;
    co_return fail(kForcedStopText);
  }
  GenerationOutcome& outcome = *generated;

  // Failed generation.
  if (!outcome.saved) {
    log("backend_failed", "error", outcome.message,
        json::sorted_object({{"backend", json::from_text(task.backend)}, {"model", json::from_text(task.model)}}));
    billing.refund_owed = false;
    co_await refund_single_frame_billing_task(core, run.diagnostics, billing.cloud_task_id, run.client, input);
    billing.held.release();
    co_return fail(std::move(outcome.message));
  }

  // The server route bills its own request.
  if (billing.from_generation) {
    billing.cloud_task_id = outcome.task_id;
    billing.credits_cost = outcome.credits_cost;
  }
  // A delivered result that cannot be kept is asked back, also when a candidate step throws.
  billing.refund_owed = true;

  // Candidate file and rows.
  auto place = [&]() -> Status {
    std::optional<fs::path> file = outcome.saved_path;
    if (!file) file = find_candidate_output(run_folder.path(), stem);
    if (!file) return fail("生成成功但没有找到候选图文件");
    auto moved = move_candidate_file(*file, *staging);
    if (!moved) return fail(std::move(moved.error()));
    auto connection = db::open_database(core.db);
    if (!connection) return fail(std::move(connection.error()));
    NewCandidateRow row;
    auto given_id = non_empty_trimmed(input.candidate_id);
    row.id = given_id ? std::move(*given_id) : make_timestamped_id(core, "single-candidate");
    row.task_id = task.id;
    row.path = paths::path_to_text(*moved);
    row.prompt = task.prompt;
    row.official_special_id = task.official_special_id;
    row.backend = task.backend;
    row.model = task.model;
    row.params_json = candidate_params_json(task);
    row.credits_cost = billing.credits_cost;
    row.cloud_task_id = billing.cloud_task_id;
    if (auto st = insert_single_frame_candidate(*connection, row); !st) return st;
    return mark_single_frame_task_completed(*connection, task.id, row.path, task.input_image_url, task.mask_image_url,
                                            main_size, mask_size, upload::kUploadCacheVersion, staging_text);
  };
  const Status placed = co_await runtime::blocking(core.runtime, place);

  // Release, then refund a delivery that did not land.
  billing.held.release();
  billing.refund_owed = false;
  if (placed) co_return ok();
  co_await refund_single_frame_billing_task(core, run.diagnostics, billing.cloud_task_id, run.client, input);
  co_return placed;
}

}  // namespace

asio::awaitable<Status> generate_single_frame_candidate(CandidateRun run, SingleFrameTaskDto& task) {
  BillingState billing;
  std::optional<Status> result;
  std::string thrown;
  try {
    result = co_await generate_steps(run, task, billing);
  } catch (const std::exception& e) {
    thrown = std::string("单帧生成异常: ") + e.what();
  } catch (...) {
    thrown = "单帧生成异常: unknown";
  }
  // On every way out, before the caller records the outcome: the page must never see a cost of a run that ended.
  billing.held.release();
  if (result) co_return std::move(*result);
  if (billing.refund_owed) {
    co_await refund_single_frame_billing_task(run.core, run.diagnostics, billing.cloud_task_id, run.client, run.input);
  }
  co_return fail(std::move(thrown));
}

}  // namespace marlix::single_frame
