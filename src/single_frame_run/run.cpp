#include "single_frame_run/run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "db/connection.hpp"
#include "diagnostics/diagnostics.hpp"
#include "generation_client/single_frame_step_log.hpp"
#include "generation_run/charge_journal.hpp"
#include "generation_run/owed_refunds.hpp"
#include "json/builders.hpp"
#include "net/client.hpp"
#include "runtime/runtime.hpp"
#include "single_frame/events.hpp"
#include "single_frame_run/candidate.hpp"
#include "single_frame_run/run_support.hpp"
#include "support/text.hpp"

namespace marlix::single_frame {

namespace asio = boost::asio;

namespace {

bool has_text(const OptText& t) {
  return t && !text::is_blank(*t);
}

json::Value run_summary(const SingleFrameTaskInput& in, const std::string& trace_id) {
  return json::sorted_object({
      {"schema_version", 2},
      {"run_type", "single_frame"},
      {"trace_id", trace_id},
      {"task_id", json::from_optional_text(in.id)},
      {"backend", json::from_optional_text(in.backend)},
      {"model", json::from_optional_text(in.model)},
      {"aspect_ratio", json::from_optional_text(in.aspect_ratio)},
      {"image_size", json::from_optional_text(in.image_size)},
      {"quality", json::from_optional_text(in.marlix_preview_quality)},
      {"moderation", json::from_optional_text(in.marlix_preview_moderation)},
      {"official_special_id", json::from_optional_text(in.official_special_id)},
      {"official_special_name", json::from_optional_text(in.official_special_name)},
      {"has_source_image_path", has_text(in.source_image_path)},
      {"has_input_image_url", has_text(in.input_image_url)},
      {"has_mask_path", has_text(in.mask_path)},
      {"has_mask_image_url", has_text(in.mask_image_url)},
      {"reference_count", static_cast<std::int64_t>(in.references ? in.references->size() : 0)},
  });
}

// A stored size only when both sides are valid; otherwise both are written empty.
std::optional<upload::PixelSize> stored_size(const std::optional<std::int64_t>& w,
                                             const std::optional<std::int64_t>& h) {
  constexpr std::int64_t kLargest = 4'294'967'295;
  if (!w || !h || *w < 1 || *w > kLargest || *h < 1 || *h > kLargest) return std::nullopt;
  return upload::PixelSize{static_cast<std::uint32_t>(*w), static_cast<std::uint32_t>(*h)};
}

Result<SingleFrameTaskDto> reload(db::Connection& connection, std::string_view id) {
  auto task = load_single_frame_task(connection, id);
  if (!task) return fail(std::move(task.error()));
  if (!*task) return fail(kTaskNotFound);
  return std::move(**task);
}

Result<SingleFrameTaskDto> open_and_reload(Core& core, std::string_view id) {
  auto connection = db::open_database(core.db);
  if (!connection) return fail(std::move(connection.error()));
  return reload(*connection, id);
}

// The page's task as the run starts it ("generating", no error), as stored.
Result<SingleFrameTaskDto> save_and_reload(Core& core, const SingleFrameTaskInput& to_save) {
  auto connection = db::open_database(core.db);
  if (!connection) return fail(std::move(connection.error()));
  auto saved_id = save_single_frame_task(core.timestamped_ids, *connection, to_save);
  if (!saved_id) return fail(std::move(saved_id.error()));
  return reload(*connection, *saved_id);
}

// The failed run's task, with the uploads it made kept for the next run.
Result<SingleFrameTaskDto> store_failure(Core& core, std::string_view task_id, const SingleFrameTaskDto& task,
                                         const std::string& failure) {
  auto connection = db::open_database(core.db);
  if (!connection) return fail(std::move(connection.error()));
  if (auto marked = mark_single_frame_task_failed(
          *connection, task_id, failure, task.input_image_url, task.mask_image_url,
          stored_size(task.input_image_upload_width, task.input_image_upload_height),
          stored_size(task.mask_image_upload_width, task.mask_image_upload_height), task.upload_cache_version);
      !marked) {
    return fail(marked.error());
  }
  return reload(*connection, task_id);
}

}  // namespace

asio::awaitable<Result<SingleFrameTaskDto>> run_single_frame_task(Core& core, DiagnosticsSink& diagnostics,
                                                                  SingleFrameTaskInput input) {
  // Before anything can log it (the log trims what it remembers, as the billing trims the token it sends).
  if (input.token) diagnostics::remember_secret(core.diagnostics, *input.token);
  // Only a forced stop requested from here on reaches this run.
  const std::uint64_t force_stops_seen = core.run_control.force_stop_count();

  const std::string trace_id = has_text(input.trace_id) ? *input.trace_id : core.timestamped_ids.next("single-trace");
  // Starting the run's log trims the older ones on disk.
  auto start_log = [&core, summary = run_summary(input, trace_id)]() mutable {
    diagnostics::start_diagnostics_run(core.diagnostics, core.settings.dirs, std::move(summary));
    return true;
  };
  co_await runtime::blocking(core.runtime, std::move(start_log));
  auto log = [&](std::string_view task_id, std::string_view step, std::string_view status, std::string_view message,
                 json::Value details) {
    log_single_frame_step(diagnostics, &core.host, task_id, trace_id, step, status, message, std::move(details));
  };
  log(input.id ? std::string_view(*input.id) : std::string_view("pending"), "ipc_start", "start", "收到单帧生成请求",
      json::Value::object());

  net::HttpClient client(core.http, net::single_frame_profile());
  SingleFrameTaskInput to_save = input;
  to_save.status = "generating";
  to_save.error_message.reset();
  // SQLite blocks: every read and write of the task goes to the blocking pool, so that the workers stay free for
  // the forced-stop watcher and the timers of every other run.
  auto save_and_load = [&core, &to_save] { return save_and_reload(core, to_save); };
  auto loaded = co_await runtime::blocking(core.runtime, save_and_load);
  if (!loaded) co_return fail(std::move(loaded.error()));
  SingleFrameTaskDto task = std::move(*loaded);
  const std::string task_id = task.id;
  log(task_id, "task_loaded", "success", "单帧任务已载入",
      json::sorted_object({{"status", task.status},
                           {"has_source_image_path", task.source_image_path.has_value()},
                           {"has_input_image_url", task.input_image_url.has_value()},
                           {"reference_count", static_cast<std::int64_t>(task.references.size())},
                           {"has_mask", task.mask_path.has_value() || task.mask_image_url.has_value()}}));
  emit_single_frame_event(core.host, "task_started", task, "正在生成候选图");

  // A step that throws fails the run like any other failure (see candidate.hpp): the task never stays
  // "generating".
  CandidateRun candidate_run{core, diagnostics, client, input, trace_id, force_stops_seen};
  Status generated = co_await generate_single_frame_candidate(candidate_run, task);

  if (generated) {
    auto load_done = [&core, &task_id] { return open_and_reload(core, task_id); };
    auto done = co_await runtime::blocking(core.runtime, load_done);
    if (!done) co_return fail(std::move(done.error()));
    log(task_id, "task_completed", "success", "单帧生成完成", json::Value::object());
    emit_single_frame_event(core.host, "task_completed", *done, "候选图已生成");
    diagnostics.record_event(
        "info", "run_finished", "batch finished",
        json::sorted_object({{"trace_id", trace_id}, {"task_id", task_id}, {"status", "completed"}}));
    co_return std::move(*done);
  }

  const std::string failure = generated.error();
  auto mark_failed = [&core, &task_id, &failure, &task] { return store_failure(core, task_id, task, failure); };
  auto failed = co_await runtime::blocking(core.runtime, mark_failed);
  if (!failed) co_return fail(std::move(failed.error()));
  log(task_id, "task_failed", "error", failure, json::Value::object());
  emit_single_frame_event(core.host, "task_failed", *failed, failure);
  diagnostics.record_event(
      "info", "run_finished", "batch finished",
      json::sorted_object({{"trace_id", trace_id}, {"task_id", task_id}, {"status", "failed"}, {"error", failure}}));
  co_return std::move(*failed);
}

asio::awaitable<Result<json::Value>> start_single_frame_task(Core& core, SingleFrameTaskInput input) {
  // A log-in at hand: what a dead process left owed on this server is refunded beside the run.
  if (input.cloud_server && input.token) {
    generation_run::start_owed_refunds(
        {core.runtime, core.http, net::single_frame_profile(), core.diagnostics,
         generation_run::charge_journal_folder(core.settings.dirs.data), core.settings.direct_timings.refund_timeout},
        *input.cloud_server, *input.token);
  }
  // The run races its waits against the forced-stop watcher, and one side's end cancels the other: that hand-over
  // is safe only when both sides run on one strand, which the command's executor (the whole worker pool) is not.
  auto strand = asio::make_strand(core.runtime.executor());
  auto run =
      asio::co_spawn(strand, run_single_frame_task(core, core.diagnostics, std::move(input)), asio::use_awaitable);
  auto task = co_await std::move(run);
  if (!task) co_return fail(std::move(task.error()));
  co_return to_json(*task);
}

}  // namespace marlix::single_frame
