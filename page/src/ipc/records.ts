// The records that cross between the page and the core, as JSON: command arguments, replies and event payloads.
// Keys are spelt as the core reads and writes them (snake_case for the batch and asset-batch inputs, camelCase
// for everything else, snake_case again inside canvas documents and viewer images). A key marked optional may be
// left out; `T | null` is a value the core writes as null when it has none.

// ---- Batch runs -------------------------------------------------------------------------------------------------

/** One explicit input of a batch run that keeps its item identity (a re-run of chosen items). */
export interface ProcessInputItem {
  path: string;
  input_image_url?: string | null;
  item_id?: string | null;
  item_index?: number | null;
  total_count?: number | null;
  retry_count?: number | null;
}

/** The configuration of one batch run (`start_processing`). */
export interface ProcessConfig {
  backend: string;
  base_url: string;
  api_key: string;
  model: string;
  input_dir: string;
  input_paths?: string[] | null;
  input_items?: ProcessInputItem[] | null;
  batch_run_id?: string | null;
  output_dir: string;
  prompt: string;
  generation_prompt?: string | null;
  aspect_ratio: string;
  image_size?: string | null;
  quality?: string | null;
  moderation?: string | null;
  official_special_id?: string | null;
  official_special_name?: string | null;
  is_refine_mode: boolean;
  concurrency: number;
  persistent_mode: boolean;
  /** True when left out. */
  move_processed_inputs?: boolean;
  cloud_server: string;
  token: string;
  trace_id?: string | null;
}

export interface ProcessOutcome {
  succeeded: number;
  failed: number;
}

export interface BatchRunSummary {
  id: string;
  inputDir: string;
  outputDir: string;
  prompt: string | null;
  officialSpecialId: string | null;
  officialSpecialName: string | null;
  backend: string | null;
  model: string | null;
  aspectRatio: string | null;
  imageSize: string | null;
  concurrency: number | null;
  persistentMode: boolean;
  totalCount: number | null;
  succeededCount: number | null;
  failedCount: number | null;
  status: string;
  createdAt: string | null;
  completedAt: string | null;
  reworkedCount: number;
  creditsCost: number;
}

export type ReviewStatus = 'approved' | 'rejected' | 'unreviewed';

export interface BatchItemSummary {
  id: string;
  batchRunId: string;
  index: number;
  fileName: string;
  originalPath: string;
  inputImageUrl: string | null;
  outputPath: string | null;
  currentResultPath: string | null;
  status: string;
  reviewStatus: string;
  progressText: string | null;
  errorMessage: string | null;
  retryCount: number;
  creditsCost: number | null;
  createdAt: string | null;
  startedAt: string | null;
  completedAt: string | null;
}

/** A batch item together with its run's total count (the `batchItem` of a replace result). */
export interface BatchItemRecord extends BatchItemSummary {
  total: number;
}

export interface RecoveredBatchItem {
  id: string;
  batchRunId: string;
  cloudTaskId: string | null;
  creditsCost: number | null;
  fileName: string;
}

/** A row of the legacy task log (`get_history`). */
export interface LegacyTaskRecord {
  created_at: string;
  id: string;
  local_path: string;
  original_image: string;
  parameters: string;
  prompt: string;
  remote_url: string;
  status: string;
}

// ---- Staging, versions, previews --------------------------------------------------------------------------------

export interface StagingCleanupRequest {
  scope?: 'all' | 'batch' | null;
  olderThanDays?: number | null;
  dryRun?: boolean | null;
  batchRunId?: string | null;
}

export interface StagingCleanupResult {
  dryRun: boolean;
  scannedFileCount: number;
  scannedBytes: number;
  deletedFileCount: number;
  deletedBytes: number;
  skippedFileCount: number;
}

export interface StagingUsage {
  fileCount: number;
  bytes: number;
  reclaimableFileCount: number;
  reclaimableBytes: number;
  versionFileCount: number;
  versionBytes: number;
}

export interface ImageVersion {
  version: number;
  archivedPath: string;
  fileName: string;
  /** Unix milliseconds. */
  createdAt: number;
}

export type PreviewRole = 'original' | 'result' | 'outputTarget' | 'candidate' | 'reference';

export interface PreviewSourceRequest {
  role: PreviewRole;
  path?: string | null;
  batchItemId?: string | null;
  allowManagedOriginalRepair?: boolean | null;
}

export interface PreviewSourceResult {
  role: string;
  status: 'ready' | 'moved' | 'missing' | 'decodeFailed';
  path: string | null;
  originalPath: string | null;
  repaired: boolean;
  message: string;
}

export interface ViewerImage {
  path: string;
  width: number;
  height: number;
  original_width: number;
  original_height: number;
  is_original: boolean;
}

// ---- Single-frame tasks and batch result versions --------------------------------------------------------------

/** What the page sends to save or run a single-frame task; every key may be left out. */
export interface SingleFrameTaskInput {
  id?: string | null;
  sourceType?: string | null;
  sourceImagePath?: string | null;
  currentImagePath?: string | null;
  inputImageUrl?: string | null;
  maskImageUrl?: string | null;
  references?: string[] | null;
  maskPath?: string | null;
  prompt?: string | null;
  generationPrompt?: string | null;
  officialSpecialId?: string | null;
  officialSpecialName?: string | null;
  backend?: string | null;
  model?: string | null;
  aspectRatio?: string | null;
  imageSize?: string | null;
  marlixPreviewQuality?: string | null;
  marlixPreviewModeration?: string | null;
  status?: string | null;
  errorMessage?: string | null;
  sourceBatchRunId?: string | null;
  sourceBatchItemId?: string | null;
  outputTargetPath?: string | null;
  stagingDir?: string | null;
  baseUrl?: string | null;
  apiKey?: string | null;
  cloudServer?: string | null;
  token?: string | null;
  isRefineMode?: boolean | null;
  traceId?: string | null;
  candidateId?: string | null;
}

/** The parameters a candidate was generated with. */
export interface SingleFrameCandidateParamsDto {
  sourceType: string;
  sourceImagePath: string | null;
  inputImageUrl: string | null;
  references: string[];
  maskPath: string | null;
  maskImageUrl: string | null;
  prompt: string;
  officialSpecialId: string | null;
  officialSpecialName: string | null;
  backend: string;
  model: string;
  aspectRatio: string;
  imageSize: string | null;
  marlixPreviewQuality: string | null;
  marlixPreviewModeration: string | null;
}

export interface SingleFrameCandidateDto {
  id: string;
  taskId: string;
  path: string;
  prompt: string;
  officialSpecialId: string | null;
  backend: string;
  model: string;
  params: SingleFrameCandidateParamsDto | null;
  creditsCost: number | null;
  cloudTaskId: string | null;
  status: 'generated' | 'confirmed' | 'discarded';
  createdAt: string | null;
}

export interface SingleFrameTaskDto {
  id: string;
  sourceType: string;
  sourceImagePath: string | null;
  currentImagePath: string | null;
  inputImageUrl: string | null;
  maskImageUrl: string | null;
  inputImageUploadWidth: number | null;
  inputImageUploadHeight: number | null;
  maskImageUploadWidth: number | null;
  maskImageUploadHeight: number | null;
  uploadCacheVersion: number | null;
  references: string[];
  maskPath: string | null;
  prompt: string;
  officialSpecialId: string | null;
  officialSpecialName: string | null;
  backend: string;
  model: string;
  aspectRatio: string;
  imageSize: string | null;
  marlixPreviewQuality: string | null;
  marlixPreviewModeration: string | null;
  status: string;
  errorMessage: string | null;
  sourceBatchRunId: string | null;
  sourceBatchItemId: string | null;
  outputTargetPath: string | null;
  stagingDir: string | null;
  createdAt: string | null;
  updatedAt: string | null;
  /** Newest first. */
  candidates: SingleFrameCandidateDto[];
}

export type SendMode = 'result' | 'original' | 'original_with_result';

/** One batch result sent to the single-frame mode. */
export interface SendToSingleFramePayload {
  /** "result" when left out. */
  sendMode?: SendMode | null;
  batchRunId: string;
  batchItemId: string;
  fileName: string;
  originalPath: string;
  currentResultPath: string;
  outputTargetPath: string;
  officialSpecialId?: string | null;
  officialSpecialName?: string | null;
  prompt: string;
  backend: string;
  model: string;
  aspectRatio: string;
  imageSize: string;
}

export interface BatchItemVersion {
  id: string;
  batchRunId: string;
  batchItemId: string;
  singleFrameTaskId: string;
  singleFrameCandidateId: string;
  outputTargetPath: string;
  backupPath: string | null;
  replacementPath: string;
  createdAt: string | null;
  restoredAt: string | null;
}

export interface BatchItemReplaceResult {
  task: SingleFrameTaskDto;
  batchItem: BatchItemRecord | null;
  version: BatchItemVersion | null;
}

// ---- Canvas -----------------------------------------------------------------------------------------------------

export type CanvasNodeKind =
  | 'text'
  | 'image_input'
  | 'mask_input'
  | 'text_to_image'
  | 'image_to_image'
  | 'inpaint'
  | 'official_special'
  | 'video_generation'
  | 'result';

export interface CanvasPoint {
  x: number;
  y: number;
}

export interface CanvasSize {
  width: number;
  height: number;
}

export interface CanvasNode {
  id: string;
  kind: CanvasNodeKind;
  /** The node's settings and the record of its latest run; free-form. */
  params?: Record<string, unknown>;
  position: CanvasPoint;
  size?: CanvasSize | null;
}

export interface CanvasEndpoint {
  node: string;
  port: string;
}

export interface CanvasEdge {
  id: string;
  from: CanvasEndpoint;
  to: CanvasEndpoint;
}

export interface CanvasAsset {
  id: string;
  kind: string;
  src: string;
}

export interface CanvasVariable {
  name: string;
  default?: unknown;
}

export interface CanvasDocument {
  /** "marlix-canvas.v0". */
  v: string;
  id: string;
  title: string;
  nodes: CanvasNode[];
  edges: CanvasEdge[];
  assets?: CanvasAsset[];
  variables?: CanvasVariable[];
  created_at?: string;
  updated_at?: string;
}

export interface CanvasDocSummary {
  id: string;
  title: string;
  updated_at: string;
}

export interface CanvasRunInput {
  canvasId: string;
  nodeId: string;
  backend: string;
  model: string;
  aspectRatio: string;
  cloudServer: string;
  token: string;
  promptOverride?: string | null;
}

export interface CanvasRunResult {
  nodeId: string;
  success: boolean;
  message: string;
  resultPath: string | null;
  resultUrl: string | null;
  cloudTaskId: string | null;
  creditsCost: number | null;
}

// ---- Task files: asset batches and videos -----------------------------------------------------------------------

export interface AssetTaskReference {
  kind: string;
  slot: string;
  src: string;
  role: string | null;
}

export interface AssetTask {
  asset: string;
  type: string;
  model: string;
  quality: string;
  aspect_ratio: string;
  references: string[];
  prompt: string;
  source: string;
  output: string;
  unsupportedReferences: AssetTaskReference[];
  warnings: string[];
  legacyFormat: boolean;
}

/** One card of an asset batch, generated by `generate_asset_batch_item`. */
export interface AssetGenerationInput {
  item_id: string;
  batch_run_id: string;
  index: number;
  total: number;
  asset: string;
  asset_type: string;
  model: string;
  quality: string;
  aspect_ratio: string;
  references?: string[];
  prompt: string;
  source: string;
  output: string;
  backend: string;
  base_url: string;
  api_key: string;
  cloud_server: string;
  token: string;
}

export interface AssetBatchItemResult {
  itemId: string;
  outputPath: string;
  creditsCost: number | null;
  cloudTaskId: string | null;
  serverResultUrl: string | null;
  status: 'completed' | 'server_completed_local_failed';
  errorMessage: string | null;
}

export interface VideoTaskParameters {
  mode: string;
  shots: number | null;
  quality: string;
  audio: string;
}

export interface VideoTaskInput {
  slot: string;
  type: string;
  path: string;
  role: string | null;
}

export interface VideoTask {
  task: string;
  model: string;
  ratio: string;
  duration: number | null;
  parameters: VideoTaskParameters;
  inputs: VideoTaskInput[];
  prompt: string;
  output: string;
  warnings: string[];
  legacyFormat: boolean;
}

// ---- Event payloads ---------------------------------------------------------------------------------------------

/** "batch-item-event": every field but `type` may be absent or null. */
export interface BatchItemEvent {
  type: 'item_started' | 'item_progress' | 'item_completed' | 'item_failed' | 'item_cancelled';
  batchRunId?: string | null;
  itemId?: string | null;
  /** 0-based. */
  index?: number | null;
  total?: number | null;
  fileName?: string | null;
  originalPath?: string | null;
  inputImageUrl?: string | null;
  outputPath?: string | null;
  currentResultPath?: string | null;
  outputTargetPath?: string | null;
  status?: string | null;
  reviewStatus?: string | null;
  progressText?: string | null;
  errorMessage?: string | null;
  retryCount?: number | null;
  creditsCost?: number | null;
}

/** "single-frame-event": a task's start or end, or one step of its run. */
export type SingleFrameEvent =
  | {
      type: 'task_started' | 'task_completed' | 'task_failed';
      taskId: string;
      status: string;
      message: string;
      errorMessage: string | null;
    }
  | {
      type: 'task_log';
      taskId: string;
      /** Always "generating". */
      status: string;
      message: string;
      /** The step's message when the step failed. */
      errorMessage: string | null;
      traceId: string;
      step: string;
      stepStatus: 'start' | 'pending' | 'success' | 'warning' | 'error';
    };

/** "asset-batch-item-event". */
export interface AssetBatchItemEvent {
  type: 'item_started' | 'item_completed' | 'item_failed';
  batchRunId: string;
  itemId: string;
  index: number;
  total: number;
  fileName: string;
  assetType: string;
  quality: string;
  source: string;
  originalPath: string;
  outputPath: string | null;
  currentResultPath: string | null;
  outputTargetPath: string;
  status: 'generating' | 'completed' | 'failed';
  progressText: string;
  errorMessage: string | null;
  retryCount: number;
  creditsCost: number | null;
}

/** "sidecar-log": a progress line of a batch item, or a line of the run log. */
export type SidecarLogEvent =
  | {
      type: 'progress';
      /** 1-based. */
      index: number;
      total: number;
      name: string;
      /** "success" for a finished item, otherwise a failure. */
      status: string;
      message: string;
    }
  | { type: 'progress_update' | 'info' | 'warning' | 'error'; message: string };
