// Every command the page may call and every event it may hear, each with its arguments and its reply or payload.
// The maps are closed: `invoke` and `listen` (./core.ts) take only these names, so a misspelt name, a missing or
// unknown argument key, or a reply read as the wrong type fails the type check instead of the call.
import type {
  AssetBatchItemEvent,
  AssetBatchItemResult,
  AssetGenerationInput,
  AssetTask,
  BatchItemEvent,
  BatchItemReplaceResult,
  BatchItemSummary,
  BatchItemVersion,
  BatchRunSummary,
  CanvasDocSummary,
  CanvasDocument,
  CanvasRunInput,
  CanvasRunResult,
  ImageVersion,
  LegacyTaskRecord,
  PreviewSourceRequest,
  PreviewSourceResult,
  ProcessConfig,
  ProcessOutcome,
  RecoveredBatchItem,
  ReviewStatus,
  SendToSingleFramePayload,
  SidecarLogEvent,
  SingleFrameEvent,
  SingleFrameTaskDto,
  SingleFrameTaskInput,
  StagingCleanupRequest,
  StagingCleanupResult,
  StagingUsage,
  VideoTask,
  ViewerImage,
} from './records';

/** The arguments of a command that takes none. */
export type NoArgs = Record<string, never>;

interface Command<Args, Reply> {
  args: Args;
  reply: Reply;
}

/** The core's command table. */
export interface CoreCommands {
  // Long runs.
  start_processing: Command<{ config: ProcessConfig }, ProcessOutcome>;
  start_single_frame_task: Command<{ input: SingleFrameTaskInput }, SingleFrameTaskDto>;
  canvas_run_node: Command<{ input: CanvasRunInput }, CanvasRunResult>;
  generate_asset_batch_item: Command<{ input: AssetGenerationInput }, AssetBatchItemResult>;
  // Pickers and counting; a cancelled picker answers null (or no paths).
  select_directory: Command<NoArgs, string | null>;
  select_image_file: Command<NoArgs, string | null>;
  select_image_files: Command<NoArgs, string[]>;
  count_images: Command<{ dir: string }, number>;
  export_latest_diagnostics: Command<NoArgs, string>;
  // Run control.
  stop_processing: Command<NoArgs, null>;
  force_stop_processing: Command<NoArgs, null>;
  get_in_flight_cost: Command<NoArgs, number>;
  // Configuration, batch runs and items.
  get_config: Command<{ key: string }, string>;
  save_config: Command<{ key: string; value: string }, null>;
  get_history: Command<NoArgs, LegacyTaskRecord[]>;
  get_batch_runs: Command<{ limit?: number | null }, BatchRunSummary[]>;
  delete_batch_run: Command<{ id: string }, null>;
  get_batch_items: Command<{ batchRunId: string; offset?: number | null; limit?: number | null }, BatchItemSummary[]>;
  set_batch_item_review_status: Command<{ itemId: string; reviewStatus: ReviewStatus }, null>;
  recover_interrupted_batch_items: Command<NoArgs, RecoveredBatchItem[]>;
  // Staging, versions, previews.
  cleanup_staging: Command<{ request: StagingCleanupRequest }, StagingCleanupResult>;
  list_staging_usage: Command<NoArgs, StagingUsage>;
  set_image_version_root: Command<{ path: string }, null>;
  get_image_version_root: Command<NoArgs, string>;
  list_image_versions: Command<{ task: string; asset: string }, ImageVersion[]>;
  archive_image_version: Command<{ sourcePath: string; task: string; asset: string }, ImageVersion>;
  /** Answers the output path written. */
  activate_image_version: Command<{ archivedPath: string; outputPath: string }, string>;
  find_image_versions_by_output: Command<{ outputPath: string; asset?: string | null }, ImageVersion[]>;
  image_data_url: Command<{ path: string }, string>;
  resolve_preview_source: Command<{ request: PreviewSourceRequest }, PreviewSourceResult>;
  /** Answers the thumbnail's path. */
  preview_thumbnail: Command<{ path: string }, string>;
  preview_viewer_image: Command<{ path: string }, ViewerImage>;
  clear_preview_cache: Command<NoArgs, null>;
  local_image_file_exists: Command<{ path: string }, boolean>;
  // Single-frame tasks and batch result versions.
  get_single_frame_tasks: Command<NoArgs, SingleFrameTaskDto[]>;
  create_single_frame_task: Command<{ input: SingleFrameTaskInput }, SingleFrameTaskDto>;
  update_single_frame_task: Command<{ input: SingleFrameTaskInput }, SingleFrameTaskDto>;
  delete_single_frame_task: Command<{ id: string }, null>;
  save_single_frame_mask: Command<{ taskId: string; maskDataUrl: string }, SingleFrameTaskDto>;
  create_single_frame_tasks_from_batch: Command<{ payloads: SendToSingleFramePayload[] }, SingleFrameTaskDto[]>;
  confirm_single_frame_candidate: Command<{ taskId: string; candidateId: string }, BatchItemReplaceResult>;
  discard_single_frame_candidate: Command<{ taskId: string; candidateId: string }, SingleFrameTaskDto>;
  restore_batch_item_version: Command<{ versionId: string }, BatchItemReplaceResult>;
  get_batch_item_versions: Command<
    { batchRunId?: string | null; batchItemId?: string | null; taskId?: string | null },
    BatchItemVersion[]
  >;
  // Canvas; documents travel as JSON text.
  canvas_save_doc: Command<{ json: string }, CanvasDocSummary>;
  canvas_load_doc: Command<{ id: string }, string>;
  canvas_list_docs: Command<NoArgs, CanvasDocSummary[]>;
  canvas_delete_doc: Command<{ id: string }, null>;
  /** Oldest first. */
  canvas_list_versions: Command<{ id: string }, CanvasDocument[]>;
  /** Answers the mask file's path. */
  canvas_save_mask: Command<{ canvasId: string; dataUrl: string }, string>;
  /** Answers the written file's path. */
  canvas_export_doc: Command<{ id: string; dir: string }, string>;
  canvas_export_results: Command<{ canvasId: string; dir: string }, string[]>;
  // Task files and videos.
  read_asset_jsonl: Command<{ path: string }, AssetTask[]>;
  read_video_jsonl: Command<{ path: string }, VideoTask[]>;
  list_video_versions: Command<{ output: string }, string[]>;
  /** Answers the saved version file's path. */
  download_video_result: Command<{ url: string; output: string }, string>;
  /** Answers the chosen path, or null when the save dialog was cancelled. */
  save_video_result: Command<{ url: string; defaultName: string }, string | null>;
  select_jsonl_file: Command<NoArgs, string | null>;
}

export interface WindowResized {
  width: number;
  height: number;
  maximized: boolean;
}

export interface UpdateRecord {
  available: boolean;
  currentVersion: string;
  version: string;
  date: string | null;
  body: string;
  rawJson: unknown;
  rid: number;
}

export type DownloadEvent =
  | { event: 'Started'; data: { contentLength?: number } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' };

/** The shell's own commands that its grant lets the page use (./extensions.ts wraps them). */
export interface ShellCommands {
  'window|minimize': Command<NoArgs, null>;
  'window|toggle_maximize': Command<NoArgs, null>;
  'window|close': Command<NoArgs, null>;
  'window|start_dragging': Command<NoArgs, null>;
  'window|is_maximized': Command<NoArgs, boolean>;
  'opener|open_url': Command<{ url: string }, null>;
  'opener|open_path': Command<{ path: string }, null>;
  'opener|reveal_item_in_dir': Command<{ path: string }, null>;
  /** null when no newer version is offered. */
  'updater|check': Command<NoArgs, UpdateRecord | null>;
  'updater|download_and_install': Command<{ rid: number; channel: string }, null>;
  'credentials|get': Command<{ name: string }, string | null>;
  'credentials|set': Command<{ name: string; value: string }, null>;
  'credentials|delete': Command<{ name: string }, null>;
  /** Asked for after an install that answers; the window's grant refuses it, its Linux install restarts itself. */
  'process|restart': Command<NoArgs, null>;
}

export type Commands = CoreCommands & ShellCommands;
export type CommandName = keyof Commands;
export type CommandArgs<K extends CommandName> = Commands[K]['args'];
export type CommandReply<K extends CommandName> = Commands[K]['reply'];

/** The arguments parameter of `invoke`: optional when the command takes none or only optional ones. */
export type CommandArgsParam<K extends CommandName> =
  Record<never, never> extends CommandArgs<K> ? [args?: CommandArgs<K>] : [args: CommandArgs<K>];

export interface Events {
  'batch-item-event': BatchItemEvent;
  'single-frame-event': SingleFrameEvent;
  'asset-batch-item-event': AssetBatchItemEvent;
  'sidecar-log': SidecarLogEvent;
  // The shell's.
  'window-resized': WindowResized;
  'updater-progress': { channel: string; message: DownloadEvent };
}

export type EventName = keyof Events;
