#include "commands/table.hpp"

#include "lib/file_pickers.hpp"
#include "run_control/commands.hpp"

namespace marlix::commands {

std::vector<Command> command_table() {
  using K = Kind;
  return {
      // Long runs.
      pending("start_processing", K::Long),
      pending("start_single_frame_task", K::Long),
      pending("canvas_run_node", K::Long),
      pending("generate_asset_batch_item", K::Long),
      // Pickers and counting.
      long_command("select_directory", lib::select_directory),
      long_command("select_image_file", lib::select_image_file),
      long_command("select_image_files", lib::select_image_files),
      short_command("count_images", lib::count_images, arg::Text{"dir"}),
      pending("export_latest_diagnostics", K::Long),
      // Run control.
      short_command("stop_processing", run_control::stop_processing),
      short_command("force_stop_processing", run_control::force_stop_processing),
      short_command("get_in_flight_cost", run_control::get_in_flight_cost),
      // Configuration, batch runs and items.
      pending("get_config", K::Short),
      pending("save_config", K::Short),
      pending("get_history", K::Short),
      pending("get_batch_runs", K::Short),
      pending("delete_batch_run", K::Short),
      pending("get_batch_items", K::Short),
      pending("set_batch_item_review_status", K::Short),
      pending("recover_interrupted_batch_items", K::Short),
      // Staging, versions, previews.
      pending("cleanup_staging", K::Short),
      pending("list_staging_usage", K::Short),
      pending("set_image_version_root", K::Short),
      pending("get_image_version_root", K::Short),
      pending("list_image_versions", K::Short),
      pending("archive_image_version", K::Short),
      pending("activate_image_version", K::Short),
      pending("find_image_versions_by_output", K::Short),
      pending("image_data_url", K::Short),
      pending("resolve_preview_source", K::Short),
      pending("preview_thumbnail", K::Short),
      pending("preview_viewer_image", K::Short),
      pending("clear_preview_cache", K::Short),
      pending("local_image_file_exists", K::Short),
      // Single-frame tasks and batch result versions.
      pending("get_single_frame_tasks", K::Short),
      pending("create_single_frame_task", K::Short),
      pending("update_single_frame_task", K::Short),
      pending("delete_single_frame_task", K::Short),
      pending("save_single_frame_mask", K::Short),
      pending("create_single_frame_tasks_from_batch", K::Short),
      pending("confirm_single_frame_candidate", K::Short),
      pending("discard_single_frame_candidate", K::Short),
      pending("restore_batch_item_version", K::Short),
      pending("get_batch_item_versions", K::Short),
      // Canvas.
      pending("canvas_save_doc", K::Short),
      pending("canvas_load_doc", K::Short),
      pending("canvas_list_docs", K::Short),
      pending("canvas_delete_doc", K::Short),
      pending("canvas_list_versions", K::Short),
      pending("canvas_save_mask", K::Short),
      pending("canvas_export_doc", K::Short),
      pending("canvas_export_results", K::Long),
      // Task files and videos.
      pending("read_asset_jsonl", K::Short),
      pending("read_video_jsonl", K::Short),
      pending("list_video_versions", K::Short),
      pending("download_video_result", K::Long),
      pending("save_video_result", K::Long),
      pending("select_jsonl_file", K::Long),
  };
}

}  // namespace marlix::commands
