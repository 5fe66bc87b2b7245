#include "single_frame_run/candidate.hpp"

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
#include "generation_run/billed_task.hpp"
#include "json/builders.hpp"
#include "run_control/start_gate.hpp"
#include "runtime/runtime.hpp"
#include "single_frame_run/billing.hpp"
#include "single_frame_run/inputs.hpp"
#include "single_frame_run/run_support.hpp"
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
      fs::path candidate = staging / core.timestamped_ids.next(kRunFolderPrefix);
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

// A size is kept only beside the address it was uploaded as.
std::optional<upload::PixelSize> uploaded_size(const OptText& url, const std::optional<upload::PixelSize>& size) {
  if (!url || !size) return std::nullopt;
  return upload::PixelSize{size->width, size->height};
}

// What the run works on once its inputs are ready.
struct PreparedRun {
  std::string prompt;
  const OfficialPipeline* pipeline = nullptr;
  std::optional<fs::path> main_image_path;
  std::string stem;
  fs::path staging;
  std::string staging_text;
  RunFolder run_folder;
  PreparedRunInputs images;
};

class StepLog {
 public:
  StepLog(CandidateRun& run, const SingleFrameTaskDto& task) : run_(run), task_(task) {}
  void operator()(std::string_view step, std::string_view status, std::string_view message, json::Value details) const {
    log_single_frame_step(run_.diagnostics, &run_.core.host, task_.id, run_.trace_id, step, status, message,
                          std::move(details));
  }

 private:
  CandidateRun& run_;
  const SingleFrameTaskDto& task_;
};

// The run's refund, as the billing opened it: by the run's client, with the run's input.
generation_run::RefundRequest run_refund(CandidateRun& run) {
  return [&run](std::optional<std::string> cloud_task_id) {
    return refund_single_frame_billing_task(run.core, run.diagnostics, std::move(cloud_task_id), run.client, run.input);
  };
}

bool stopped_since_start(const CandidateRun& run) {
  return run.core.run_control.force_stop_count() != run.force_stops_seen;
}

// The prompt the run sends, with the preset that may carry it instead; a blank one ends the run.
Status check_prompt(const CandidateRun& run, const SingleFrameTaskDto& task, const StepLog& log,
                    PreparedRun& prepared) {
  if (auto given = non_empty_trimmed(run.input.generation_prompt)) {
    prepared.prompt = std::move(*given);
  } else {
    prepared.prompt = std::string(text::trim(task.prompt));
  }
  if (task.official_special_id && text::trim(*task.official_special_id) == kRefinePresetId) {
    prepared.pipeline = find_official_pipeline(kRefinePresetId);
  }
  const OfficialPipeline* pipeline = prepared.pipeline;
  const std::string_view checked =
      pipeline && !pipeline->steps.empty() ? pipeline->steps.front().prompt : std::string_view(prepared.prompt);
  if (text::is_blank(checked)) {
    log("validate_prompt", "error", "Prompt 为空，无法生成", json::Value::object());
    return fail("请先填写 Prompt 或选择官方特调");
  }
  log("validate_prompt", "success", "Prompt 已就绪",
      json::sorted_object({{"official_special_id", json::from_optional_text(task.official_special_id)},
                           {"official_special_name", json::from_optional_text(task.official_special_name)},
                           {"prompt_length", static_cast<std::int64_t>(text::count_chars(prepared.prompt))}}));
  return ok();
}

// The staging folder, recorded on the task, and this run's own folder inside it.
asio::awaitable<Status> prepare_staging(CandidateRun& run, SingleFrameTaskDto& task, PreparedRun& prepared) {
  Core& core = run.core;
  auto staging = resolve_single_frame_staging_dir(core, task);
  if (!staging) co_return fail(std::move(staging.error()));
  prepared.staging = std::move(*staging);
  prepared.staging_text = paths::path_to_text(prepared.staging);
  // Folders and SQLite block: they go to the blocking pool, so that the workers stay free for the stop watcher.
  auto record_staging = [&core, &prepared, &task]() -> Status {
    if (auto made = make_single_frame_staging_dir(core, task); !made) return made;
    auto connection = db::open_database(core.db);
    if (!connection) return fail(std::move(connection.error()));
    return set_single_frame_staging_dir(*connection, task.id, prepared.staging_text);
  };
  if (const Status recorded = co_await runtime::blocking(core.runtime, record_staging); !recorded) {
    co_return fail(recorded.error());
  }
  task.staging_dir = prepared.staging_text;
  co_return prepared.run_folder.create(core, prepared.staging);
}

// Billing on the direct route. The charge is journaled before the request goes out and named before it is used,
// so that a process killed from here on leaves it for the next start to give back. A forced stop is seen only once
// the billing has returned: the bill then stands.
asio::awaitable<Result<generation_run::BilledTask>> bill_direct_route(CandidateRun& run, const SingleFrameTaskDto& task,
                                                                      const std::string& prompt) {
  Core& core = run.core;
  const SingleFrameTaskInput& input = run.input;
  generation_run::OpenCharge charge{std::string(kChargeKind), task.id, input.cloud_server.value_or(""), std::nullopt};
  const auto folder = generation_run::charge_journal_folder(core.settings.dirs.data);
  auto entry = co_await generation_run::journal_charge(core.runtime, folder, std::move(charge));
  if (!entry) {
    // Bill all the same, as before the journal: only a crash from here on would keep the charge.
    run.diagnostics.record_event(
        "warning", "single_frame_charge_journal_failed", "failed to record the open charge",
        json::sorted_object({{"error", json::from_text(entry.error())}, {"task_id", json::from_text(task.id)}}));
    entry = generation_run::JournalEntry();
  }
  auto billed =
      co_await create_single_frame_billing_task(core, run.diagnostics, run.client, input, task, prompt, run.trace_id);
  if (!billed) {
    co_await generation_run::drop_journal_entry(core.runtime, std::move(*entry));
    co_return fail(std::move(billed.error()));
  }
  if (const Status named = co_await generation_run::journal_task_id(core.runtime, *entry, billed->cloud_task_id);
      !named) {
    run.diagnostics.record_event(
        "warning", "single_frame_charge_journal_failed", "failed to record the open charge",
        json::sorted_object({{"error", json::from_text(named.error())}, {"task_id", json::from_text(task.id)}}));
  }
  RunControl::CostReservation held;
  if (billed->cost_thousandths > 0) held = RunControl::CostReservation(core.run_control, billed->cost_thousandths);
  co_return generation_run::BilledTask(core.runtime, billed->cloud_task_id, billed->credits_cost, std::move(held),
                                       std::move(*entry), run_refund(run));
}

// Into this run's folder, by the preset's steps or in one generation; none when a forced stop came first.
asio::awaitable<std::optional<GenerationOutcome>> generate(CandidateRun& run, const SingleFrameTaskDto& task,
                                                           const PreparedRun& prepared) {
  Core& core = run.core;
  const SingleFrameTaskInput& input = run.input;
  const PreparedRunInputs& images = prepared.images;
  const std::string output_dir = paths::path_to_text(prepared.run_folder.path());
  const std::optional<std::string> main_path_text =
      prepared.main_image_path ? std::optional<std::string>(paths::path_to_text(*prepared.main_image_path))
                               : std::nullopt;
  if (prepared.pipeline) {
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
    auto work =
        run_official_pipeline(core.generation_services(), run.diagnostics, *prepared.pipeline, std::move(pipeline_run));
    co_return co_await unless_forced_stop(core.run_control, run.force_stops_seen, std::move(work));
  }
  GenerationRequest request;
  request.client = &run.client;
  request.backend = task.backend;
  request.cloud_server = input.cloud_server.value_or("");
  request.token = input.token.value_or("");
  request.output_dir = output_dir;
  request.prompt = prepared.prompt;
  request.model = task.model;
  request.aspect_ratio = task.aspect_ratio;
  request.progress_sink = &core.host;
  request.input_url = images.main_image_url;
  request.reference_urls = images.reference_urls;
  request.mask_url = images.mask_image_url;
  request.input_path = main_path_text;
  // Preview settings.
  if (text::trim(task.backend) == "marlix_preview") {
    request.quality = task.marlix_preview_quality;
    request.moderation = task.marlix_preview_moderation;
  }
  if (images.mask_file) request.mask_path = paths::path_to_text(*images.mask_file);
  request.input_size = images.main_upload_size;
  request.refine = input.is_refine_mode.value_or(false);
  auto work = generate_and_save(core.generation_services(), run.diagnostics, std::move(request));
  co_return co_await unless_forced_stop(core.run_control, run.force_stops_seen, std::move(work));
}

// Write-back, also for a failed or stopped generation: an upload the gateway made is reused next time. A stopped
// generation reports none, so the run keeps the addresses it started with.
void write_back_uploads(SingleFrameTaskDto& task, PreparedRunInputs& images,
                        const std::optional<GenerationOutcome>& generated) {
  if (generated) {
    if (generated->uploaded.input_url) images.main_image_url = generated->uploaded.input_url;
    if (generated->uploaded.mask_url) images.mask_image_url = generated->uploaded.mask_url;
  }
  const std::optional<upload::PixelSize> main_size = uploaded_size(images.main_image_url, images.main_upload_size);
  const std::optional<upload::PixelSize> mask_size = uploaded_size(images.mask_image_url, images.main_upload_size);
  task.input_image_url = images.main_image_url;
  task.mask_image_url = images.mask_image_url;
  task.input_image_upload_width = side(main_size, true);
  task.input_image_upload_height = side(main_size, false);
  task.mask_image_upload_width = side(mask_size, true);
  task.mask_image_upload_height = side(mask_size, false);
  task.upload_cache_version = upload::kUploadCacheVersion;
}

// The candidate file moved up into the staging folder, its row, and the task marked completed.
asio::awaitable<Status> place_candidate(CandidateRun& run, const SingleFrameTaskDto& task, const PreparedRun& prepared,
                                        const GenerationOutcome& outcome, const generation_run::BilledTask& billing) {
  Core& core = run.core;
  const SingleFrameTaskInput& input = run.input;
  const PreparedRunInputs& images = prepared.images;
  const std::optional<upload::PixelSize> main_size = uploaded_size(images.main_image_url, images.main_upload_size);
  const std::optional<upload::PixelSize> mask_size = uploaded_size(images.mask_image_url, images.main_upload_size);
  auto place = [&]() -> Status {
    std::optional<fs::path> file = outcome.saved_path;
    if (!file) file = find_candidate_output(prepared.run_folder.path(), prepared.stem);
    if (!file) return fail("生成成功但没有找到候选图文件");
    auto moved = move_candidate_file(*file, prepared.staging);
    if (!moved) return fail(std::move(moved.error()));
    auto connection = db::open_database(core.db);
    if (!connection) return fail(std::move(connection.error()));
    NewCandidateRow row;
    auto given_id = non_empty_trimmed(input.candidate_id);
    row.id = given_id ? std::move(*given_id) : core.timestamped_ids.next("single-candidate");
    row.task_id = task.id;
    row.path = paths::path_to_text(*moved);
    row.prompt = task.prompt;
    row.official_special_id = task.official_special_id;
    row.backend = task.backend;
    row.model = task.model;
    row.params_json = candidate_params_json(task);
    row.credits_cost = billing.credits_cost();
    row.cloud_task_id = billing.cloud_task_id();
    if (auto st = insert_single_frame_candidate(*connection, row); !st) return st;
    return mark_single_frame_task_completed(*connection, task.id, row.path, task.input_image_url, task.mask_image_url,
                                            main_size, mask_size, upload::kUploadCacheVersion, prepared.staging_text);
  };
  co_return co_await runtime::blocking(core.runtime, place);
}

json::Value backend_start_details(const SingleFrameTaskDto& task, const PreparedRunInputs& images) {
  return json::sorted_object({{"backend", json::from_text(task.backend)},
                              {"extra_reference_count", static_cast<std::int64_t>(images.reference_urls.size())},
                              {"has_main_reference", images.has_main_reference},
                              {"has_mask", images.mask_file.has_value()},
                              {"main_upload_height", size_side(images.main_upload_size, false)},
                              {"main_upload_width", size_side(images.main_upload_size, true)},
                              {"model", json::from_text(task.model)}});
}

// Everything up to the billing: prompt, staging folder, inputs, start spacing.
asio::awaitable<Status> prepare_run(CandidateRun& run, SingleFrameTaskDto& task, const StepLog& log,
                                    PreparedRun& prepared) {
  if (auto checked = check_prompt(run, task, log, prepared); !checked) co_return checked;

  // Main image: a regular file only.
  prepared.main_image_path = existing_file_path(task.source_image_path);
  prepared.stem = paths::file_stem_or(prepared.main_image_path, kTextToImageStem);

  if (auto st = co_await prepare_staging(run, task, prepared); !st) co_return st;

  InputRun input_run{run.core, run.diagnostics, run.client, run.trace_id, run.force_stops_seen};
  auto inputs = co_await prepare_single_frame_inputs(input_run, task, prepared.main_image_path);
  if (!inputs) co_return fail(std::move(inputs.error()));
  prepared.images = std::move(*inputs);

  // Start spacing, shared with every other generating run of the process.
  log("request_start_throttle", "start", "等待请求启动间隔",
      json::sorted_object({{"interval_ms", static_cast<std::int64_t>(kRequestStartInterval.count())}}));
  auto stopped = [&run] { return stopped_since_start(run); };
  if (!co_await wait_request_start_interval(run.core.start_gate, stopped)) co_return fail(kForcedStopText);
  co_return ok();
}

asio::awaitable<Status> generate_steps(CandidateRun& run, SingleFrameTaskDto& task,
                                       generation_run::BilledTask& billing) {
  const StepLog log(run, task);
  PreparedRun prepared;
  if (auto st = co_await prepare_run(run, task, log, prepared); !st) co_return st;

  const bool server_route = is_server_backend(task.backend);
  if (!server_route) {
    auto billed = co_await bill_direct_route(run, task, prepared.prompt);
    if (!billed) co_return fail(std::move(billed.error()));
    billing = std::move(*billed);
    if (stopped_since_start(run)) {
      // Abandoned with its charge, as the forced-stop warning tells the user.
      co_await billing.settle(generation_run::Settlement::Abandoned);
      co_return fail(kForcedStopText);
    }
  }

  log("backend_start", "start", "开始调用生图后端", backend_start_details(task, prepared.images));
  // The server route bills its own request; the run holds no id of it until the outcome names one.
  if (server_route) billing = generation_run::BilledTask(run.core.runtime, {}, {}, {}, {}, run_refund(run));
  std::optional<GenerationOutcome> generated = co_await generate(run, task, prepared);
  write_back_uploads(task, prepared.images, generated);

  // A forced stop abandons the charge with the run, as the page's warning says: no refund, no candidate.
  if (!generated) {
    co_await billing.settle(generation_run::Settlement::Abandoned);
    co_return fail(kForcedStopText);
  }
  GenerationOutcome& outcome = *generated;

  if (!outcome.saved) {
    log("backend_failed", "error", outcome.message,
        json::sorted_object({{"backend", json::from_text(task.backend)}, {"model", json::from_text(task.model)}}));
    co_await billing.settle(generation_run::Settlement::Undelivered);
    co_return fail(std::move(outcome.message));
  }
  if (server_route) {
    billing =
        generation_run::BilledTask(run.core.runtime, outcome.task_id, outcome.credits_cost, {}, {}, run_refund(run));
  }

  const Status placed = co_await place_candidate(run, task, prepared, outcome, billing);
  // The cost leaves the running cost before a delivery that did not land is asked back.
  billing.end_generation();
  co_await billing.settle(placed ? generation_run::Settlement::Delivered : generation_run::Settlement::Undelivered);
  co_return placed;
}

}  // namespace

asio::awaitable<Status> generate_single_frame_candidate(CandidateRun run, SingleFrameTaskDto& task) {
  generation_run::BilledTask billing;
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
  billing.end_generation();
  if (result) co_return std::move(*result);
  // A step threw: a bill that stands unsettled is asked back.
  co_await billing.settle(generation_run::Settlement::Undelivered);
  co_return fail(std::move(thrown));
}

}  // namespace marlix::single_frame
