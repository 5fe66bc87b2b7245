// The core command map against the core's own table: the same 58 names, none missing, none extra.
import { describe, expect, it } from 'vitest';
import table from '../../../src/commands/table.cpp?raw';
import type { CoreCommands } from './commands';

// Checked by the compiler against the map: every name once, no other.
const MAPPED = {
  start_processing: true,
  start_single_frame_task: true,
  canvas_run_node: true,
  generate_asset_batch_item: true,
  select_directory: true,
  select_image_file: true,
  select_image_files: true,
  count_images: true,
  export_latest_diagnostics: true,
  stop_processing: true,
  force_stop_processing: true,
  get_in_flight_cost: true,
  get_config: true,
  save_config: true,
  get_history: true,
  get_batch_runs: true,
  delete_batch_run: true,
  get_batch_items: true,
  set_batch_item_review_status: true,
  recover_interrupted_batch_items: true,
  cleanup_staging: true,
  list_staging_usage: true,
  set_image_version_root: true,
  get_image_version_root: true,
  list_image_versions: true,
  archive_image_version: true,
  activate_image_version: true,
  find_image_versions_by_output: true,
  image_data_url: true,
  resolve_preview_source: true,
  preview_thumbnail: true,
  preview_viewer_image: true,
  clear_preview_cache: true,
  local_image_file_exists: true,
  get_single_frame_tasks: true,
  create_single_frame_task: true,
  update_single_frame_task: true,
  delete_single_frame_task: true,
  save_single_frame_mask: true,
  create_single_frame_tasks_from_batch: true,
  confirm_single_frame_candidate: true,
  discard_single_frame_candidate: true,
  restore_batch_item_version: true,
  get_batch_item_versions: true,
  canvas_save_doc: true,
  canvas_load_doc: true,
  canvas_list_docs: true,
  canvas_delete_doc: true,
  canvas_list_versions: true,
  canvas_save_mask: true,
  canvas_export_doc: true,
  canvas_export_results: true,
  read_asset_jsonl: true,
  read_video_jsonl: true,
  list_video_versions: true,
  download_video_result: true,
  save_video_result: true,
  select_jsonl_file: true,
} satisfies Record<keyof CoreCommands, true>;

describe('command map', () => {
  it("names exactly the commands of the core's table", () => {
    const inTable = [...table.matchAll(/(?:pending|short_command|long_command)\("([a-z_]+)"/g)].map((m) => m[1]);
    expect(inTable).toHaveLength(58);
    expect(Object.keys(MAPPED).sort()).toEqual(inTable.sort());
  });
});
