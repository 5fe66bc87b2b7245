/*
 * Builds the list of commands the page can call, binding each name to a handler and to the readers
 * of its arguments. Section functions group the entries by subject, and command_table joins them
 * into one vector, the form a Dispatcher takes. Each entry also settles where its handler runs: on
 * the event loop, on the command lane or as a coroutine task. Names and argument keys are held as
 * string_views, so they must outlive the table; the literals used here do.
 */
#include "commands/table.hpp"

#include <algorithm>
#include <iterator>

#include "asset_batch/asset_item.hpp"
#include "asset_batch/asset_task_import.hpp"
#include "canvas/commands.hpp"
#include "canvas/run_input.hpp"
#include "canvas_run/run.hpp"
#include "db/commands.hpp"
#include "diagnostics/export.hpp"
#include "image_versions/commands.hpp"
#include "lib/file_pickers.hpp"
#include "preview_sources/commands.hpp"
#include "previews/commands.hpp"
#include "processor/batch_run.hpp"
#include "run_control/commands.hpp"
#include "single_frame/commands.hpp"
#include "single_frame_run/run.hpp"
#include "staging/cleanup.hpp"
#include "video_batch/video_results.hpp"
#include "video_batch/video_task_import.hpp"

namespace marlix::commands {

namespace {

// Long runs.
std::vector<Command> long_runs() {
  // A Record reads the whole object under its one key, and a failed read answers the call before
  // the handler is invoked. These become separate coroutine tasks instead of queueing on the
  // command lane, so a second run can start while the first is still suspended.
  return {
      long_command("start_processing", processor::start_processing, arg::Record<processor::ProcessConfig>{"config"}),
      long_command("start_single_frame_task", single_frame::start_single_frame_task,
                   arg::Record<single_frame::SingleFrameTaskInput>{"input"}),
      long_command("canvas_run_node", canvas_run::canvas_run_node, arg::Record<canvas::CanvasRunInput>{"input"}),
      long_command("generate_asset_batch_item", asset_batch::generate_asset_batch_item,
                   arg::Record<asset_batch::AssetGenerationInput>{"input"}),
  };
}

// Pickers and counting.
std::vector<Command> pickers_and_counting() {
  // The kind is chosen per entry, not per section: counting is a short command for the lane, while
  // its neighbours are coroutines. The entries without readers never look at the payload, so even
  // a bytes payload reaches their handlers.
  return {
      long_command("select_directory", lib::select_directory),
      long_command("select_image_file", lib::select_image_file),
      long_command("select_image_files", lib::select_image_files),
      off_loop(short_command("count_images", lib::count_images, arg::Text{"dir"})),
      long_command("export_latest_diagnostics", diagnostics::export_latest_diagnostics),
  };
}

// Run control.
std::vector<Command> run_control_commands() {
  // These stay on the event loop on purpose: the lane runs its commands one at a time, so a stop
  // request marked off_loop would wait behind each copy or listing already queued there.
  return {
      short_command("stop_processing", run_control::stop_processing),
      short_command("force_stop_processing", run_control::force_stop_processing),
      short_command("get_in_flight_cost", run_control::get_in_flight_cost),
  };
}

// Configuration, batch runs and items.
std::vector<Command> configuration_and_batch_items() {
  // Readers are matched to handler parameters by position, not by key. `offset` and `limit` have
  // the same type, so swapping them would still compile and page wrongly. {"batchRunId": "b1",
  // "limit": 50} arrives as "b1", an empty offset and 50. Lane and loop commands have no order
  // between them: a review status sent just after a delete_batch_run may be handled first.
  return {
      short_command("get_config", db::handlers::get_config, arg::Text{"key"}),
      short_command("save_config", db::handlers::save_config, arg::Text{"key"}, arg::Text{"value"}),
      off_loop(short_command("get_history", db::handlers::get_history)),
      off_loop(short_command("get_batch_runs", db::handlers::get_batch_runs, arg::OptInt{"limit"})),
      off_loop(short_command("delete_batch_run", db::handlers::delete_batch_run, arg::Text{"id"})),
      off_loop(short_command("get_batch_items", db::handlers::get_batch_items, arg::Text{"batchRunId"},
                             arg::OptInt{"offset"}, arg::OptInt{"limit"})),
      short_command("set_batch_item_review_status", db::handlers::set_batch_item_review_status, arg::Text{"itemId"},
                    arg::Text{"reviewStatus"}),
      off_loop(short_command("recover_interrupted_batch_items", db::handlers::recover_interrupted_batch_items)),
  };
}

// Staging, versions, previews.
std::vector<Command> staging_versions_previews() {
  // Commands on the lane run in the order they were delivered, so a list_image_versions sent after
  // an archive_image_version starts once the archive's handler has returned.
  // set_image_version_root runs on the loop and can overtake both; a caller that needs the order
  // waits for the earlier answer. The neighbouring path, task and asset texts share one type, so
  // their order here must follow the handler's parameters.
  return {
      off_loop(short_command("cleanup_staging", staging::handlers::cleanup_staging,
                             arg::Record<staging::StagingCleanupRequest>{"request"})),
      off_loop(short_command("list_staging_usage", staging::handlers::list_staging_usage)),
      short_command("set_image_version_root", image_versions::set_image_version_root, arg::Text{"path"}),
      short_command("get_image_version_root", image_versions::get_image_version_root),
      off_loop(short_command("list_image_versions", image_versions::list_image_versions, arg::Text{"task"},
                             arg::Text{"asset"})),
      off_loop(short_command("archive_image_version", image_versions::archive_image_version, arg::Text{"sourcePath"},
                             arg::Text{"task"}, arg::Text{"asset"})),
      off_loop(short_command("activate_image_version", image_versions::activate_image_version,
                             arg::Text{"archivedPath"}, arg::Text{"outputPath"})),
      off_loop(short_command("find_image_versions_by_output", image_versions::find_image_versions_by_output,
                             arg::Text{"outputPath"}, arg::OptText{"asset"})),
      off_loop(short_command("image_data_url", preview_sources::image_data_url, arg::Text{"path"})),
      off_loop(short_command("resolve_preview_source", preview_sources::resolve_preview_source,
                             arg::Record<preview_sources::PreviewSourceRequest>{"request"})),
      off_loop(short_command("preview_thumbnail", previews::preview_thumbnail, arg::Text{"path"})),
      off_loop(short_command("preview_viewer_image", previews::preview_viewer_image, arg::Text{"path"})),
      off_loop(short_command("clear_preview_cache", previews::clear_preview_cache)),
      short_command("local_image_file_exists", previews::local_image_file_exists, arg::Text{"path"}),
  };
}

// Single-frame tasks and batch result versions.
std::vector<Command> single_frame_and_versions() {
  // All three keys of get_batch_item_versions are optional: {"taskId": "t1"} reaches the handler
  // as two empty values and "t1", and {} as three empty ones. `payloads` is required and read as
  // one list before the handler starts, so a list the reader refuses creates no tasks at all.
  return {
      off_loop(short_command("get_single_frame_tasks", single_frame::get_single_frame_tasks)),
      short_command("create_single_frame_task", single_frame::create_single_frame_task,
                    arg::Record<single_frame::SingleFrameTaskInput>{"input"}),
      short_command("update_single_frame_task", single_frame::update_single_frame_task,
                    arg::Record<single_frame::SingleFrameTaskInput>{"input"}),
      short_command("delete_single_frame_task", single_frame::delete_single_frame_task, arg::Text{"id"}),
      off_loop(short_command("save_single_frame_mask", single_frame::save_single_frame_mask, arg::Text{"taskId"},
                             arg::Text{"maskDataUrl"})),
      off_loop(short_command("create_single_frame_tasks_from_batch", single_frame::create_single_frame_tasks_from_batch,
                             arg::RecordList<single_frame::SendToSingleFramePayload>{"payloads"})),
      off_loop(short_command("confirm_single_frame_candidate", single_frame::confirm_single_frame_candidate,
                             arg::Text{"taskId"}, arg::Text{"candidateId"})),
      short_command("discard_single_frame_candidate", single_frame::discard_single_frame_candidate, arg::Text{"taskId"},
                    arg::Text{"candidateId"}),
      off_loop(short_command("restore_batch_item_version", single_frame::restore_batch_item_version,
                             arg::Text{"versionId"})),
      off_loop(short_command("get_batch_item_versions", single_frame::get_batch_item_versions,
                             arg::OptText{"batchRunId"}, arg::OptText{"batchItemId"}, arg::OptText{"taskId"})),
  };
}

// Canvas.
std::vector<Command> canvas_commands() {
  // Each call here is a task of its own, and the dispatcher sets no order among them. A page that
  // must load what it has just saved waits for the save's answer first. `json` is read as a text,
  // so the document travels as a string holding JSON and not as a nested object.
  return {
      long_command("canvas_save_doc", canvas::handlers::canvas_save_doc, arg::Text{"json"}),
      long_command("canvas_load_doc", canvas::handlers::canvas_load_doc, arg::Text{"id"}),
      long_command("canvas_list_docs", canvas::handlers::canvas_list_docs),
      long_command("canvas_delete_doc", canvas::handlers::canvas_delete_doc, arg::Text{"id"}),
      long_command("canvas_list_versions", canvas::handlers::canvas_list_versions, arg::Text{"id"}),
      long_command("canvas_save_mask", canvas::handlers::canvas_save_mask, arg::Text{"canvasId"}, arg::Text{"dataUrl"}),
      long_command("canvas_export_doc", canvas::handlers::canvas_export_doc, arg::Text{"id"}, arg::Text{"dir"}),
      long_command("canvas_export_results", canvas::handlers::canvas_export_results, arg::Text{"canvasId"},
                   arg::Text{"dir"}),
  };
}

// Task files and videos.
std::vector<Command> task_files_and_videos() {
  // off_loop belongs on short commands alone: the dispatcher tests that flag for Kind::Short and
  // would ignore it on the long entries below.
  return {
      off_loop(short_command("read_asset_jsonl", asset_batch::read_asset_jsonl, arg::Text{"path"})),
      off_loop(short_command("read_video_jsonl", video_batch::read_video_jsonl, arg::Text{"path"})),
      off_loop(short_command("list_video_versions", video_batch::list_video_versions, arg::Text{"output"})),
      long_command("download_video_result", video_batch::download_video_result, arg::Text{"url"}, arg::Text{"output"}),
      long_command("save_video_result", video_batch::save_video_result, arg::Text{"url"}, arg::Text{"defaultName"}),
      long_command("select_jsonl_file", asset_batch::select_jsonl_file),
  };
}

}  // namespace

// A short command whose work grows with its input (a folder walk, a copy, an image, many rows) is marked off_loop:
// it runs on the command lane, so that a large one never holds up the event loop's other commands.
std::vector<Command> command_table() {
  using Section = std::vector<Command> (*)();
  // Names must be unique across all sections. The Dispatcher indexes them with emplace, which
  // keeps the first entry, so a later duplicate would sit in the table without ever being found.
  std::vector<Command> table;
  // A new section has to be added to this list too; otherwise its commands compile but dispatch
  // reports them as NotHandled.
  for (const Section section :
       {long_runs, pickers_and_counting, run_control_commands, configuration_and_batch_items, staging_versions_previews,
        single_frame_and_versions, canvas_commands, task_files_and_videos}) {
    // Kept as a non-const local so that its elements can be moved from; each one carries
    // std::function bodies that would otherwise be copied.
    std::vector<Command> part = section();
    // This is the range algorithm std::move from <algorithm>, not the cast. It leaves emptied-out
    // commands in `part`, which ends with this pass of the loop.
    std::move(part.begin(), part.end(), std::back_inserter(table));
  }
  return table;
}

}  // namespace marlix::commands
