/*
 * Turns finished batch items into single-frame tasks that can be reworked. Each payload is checked
 * and trimmed, gets a staging folder of its own, and is matched against an earlier task with the
 * same run, item and folder. A match is refilled mostly from its stored settings, otherwise a new
 * draft is filled from the payload; either way the task is saved, loaded again and returned as
 * JSON. The staging folder has to be known before the match, because its text is part of the
 * search key. One database connection serves the whole list, and the first failure ends it.
 */
#include "single_frame/from_batch.hpp"

#include <cerrno>
#include <system_error>

#include "db/connection.hpp"
#include "json/record.hpp"
#include "single_frame/commands.hpp"
#include "support/os_error.hpp"
#include "support/owned_folders.hpp"
#include "support/page_paths.hpp"
#include "support/paths.hpp"

namespace marlix::single_frame {

namespace fs = std::filesystem;

// Binds each member to its JSON key; nothing is filled until read() walks the node. The optional
// members are the mode and the two official special fields, the rest are plain strings. Blank
// strings are not judged here but later in check().
Status read_record(const json::Node& node, SendToSingleFramePayload& out) {
  json::RecordReader reader("SendToSingleFramePayload");
  reader.field("sendMode", out.send_mode)
      .field("batchRunId", out.batch_run_id)
      .field("batchItemId", out.batch_item_id)
      .field("fileName", out.file_name)
      .field("originalPath", out.original_path)
      .field("currentResultPath", out.current_result_path)
      .field("outputTargetPath", out.output_target_path)
      .field("officialSpecialId", out.official_special_id)
      .field("officialSpecialName", out.official_special_name)
      .field("prompt", out.prompt)
      .field("backend", out.backend)
      .field("model", out.model)
      .field("aspectRatio", out.aspect_ratio)
      .field("imageSize", out.image_size);
  return reader.read(node);
}

namespace {

// The payload after check(): required texts trimmed and non-empty, and the mode one of the three
// known words. Later steps take paths and ids from here, not from the raw payload.
struct CheckedPayload {
  std::string run_id, item_id, original, result, target, mode, backend, model, aspect_ratio, image_size;
};

Result<CheckedPayload> check(const SendToSingleFramePayload& p) {
  CheckedPayload c;
  // Stores the trimmed text in `into`, or fails with a message that names the field by `label`.
  const auto required = [](const std::string& value, const char* label, std::string& into) -> Status {
    auto t = non_empty_trimmed(std::string_view(value));
    if (!t) return fail(std::string("发送到单帧失败：") + label + "不能为空");
    into = std::move(*t);
    return ok();
  };
  // The braced list runs all five checks before the loop starts; the loop then reports the first
  // failure in list order. With both the run ID and the target blank, the message names the run
  // ID.
  for (auto st :
       {required(p.batch_run_id, "批次 ID", c.run_id), required(p.batch_item_id, "条目 ID", c.item_id),
        required(p.original_path, "原图路径", c.original), required(p.current_result_path, "当前结果路径", c.result),
        required(p.output_target_path, "输出目标路径", c.target)}) {
    if (!st) return fail(std::move(st.error()));
  }
  // A missing or blank mode means "result". An unknown word is refused rather than defaulted,
  // since the mode also becomes a folder name and part of the reuse key.
  c.mode = non_empty_trimmed(p.send_mode).value_or("result");
  if (c.mode != "result" && c.mode != "original" && c.mode != "original_with_result") {
    return fail("发送到单帧失败：未知发送模式 " + c.mode);
  }
  // Checked after the mode, so a payload with both a bad mode and a blank model reports the mode.
  for (auto st :
       {required(p.backend, "生成驱动", c.backend), required(p.model, "模型", c.model),
        required(p.aspect_ratio, "宽高比", c.aspect_ratio), required(p.image_size, "图片尺寸", c.image_size)}) {
    if (!st) return fail(std::move(st.error()));
  }
  return c;
}

// The first text column of the first row, none for no row or NULL.
Result<OptText> lookup(db::Connection& connection, const char* sql, std::string_view key) {
  auto stmt = db::Statement::prepare(connection, sql);
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto st = stmt->bind(1, key); !st) return fail(std::move(st.error()));
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  // No row and a NULL column look the same to the caller. For the run's output folder both lead to
  // the target's parent instead.
  if (!*row) return OptText();
  return stmt->optional_text(0);
}

// Finds the most recently updated task made from the same run, item and staging folder. The folder
// path ends in the mode, so an item sent first as "result" and then as "original" gets two
// separate tasks, while sending "result" twice finds the first one again.
Result<OptText> reusable_task(db::Connection& connection, const CheckedPayload& c, const std::string& staging) {
  auto stmt = db::Statement::prepare(connection,
                                     "SELECT id FROM single_frame_tasks WHERE source_type = 'batch_result_rework' "
                                     "AND source_batch_run_id = ?1 AND source_batch_item_id = ?2 AND staging_dir = ?3 "
                                     "ORDER BY updated_at DESC, created_at DESC LIMIT 1");
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto st = stmt->bind_all(c.run_id, c.item_id, staging); !st) return fail(std::move(st.error()));
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return OptText();
  return stmt->optional_text(0);
}

// The item's own staging folder below the run's output folder (or the target's folder when the run has none).
Result<std::string> staging_folder(db::Connection& connection, const CheckedPayload& c) {
  auto output_dir = lookup(connection, "SELECT output_dir FROM batch_runs WHERE id = ?1 LIMIT 1", c.run_id);
  if (!output_dir) return fail(std::move(output_dir.error()));
  fs::path folder;
  // The outer result was checked above; this asks whether the run has an output folder stored.
  if (*output_dir) {
    folder = fs::path(**output_dir);
  } else {
    // A bare file name has an empty parent: staging there would land in whatever the working folder is.
    auto parent = paths::parent_of(fs::path(c.target));
    if (!parent || parent->empty() || !page_paths::for_writing(c.target))
      return fail("发送到单帧失败：无法解析输出目录");
    folder = *parent;
  }
  // The ids become folder names below, so each must be one plain component; a separator inside an
  // id could lead to another folder. Checked before anything is created.
  if (!is_plain_component(c.run_id) || !is_plain_component(c.item_id)) {
    return fail("创建单帧暂存目录失败: " + os_error_text(EINVAL));
  }
  // The output folder is the user's; nothing below it may be a link, or the staging copies land where it points.
  auto staging_path = owned_folders::make(folder, {".marlix_staging", c.run_id, c.item_id, c.mode});
  if (!staging_path) return fail("创建单帧暂存目录失败: " + staging_path.error());
  return paths::path_to_text(*staging_path);
}

// What the mode takes from the item: its image, that image's address, and the result as a reference.
struct ModeSource {
  // The original for both "original" modes, the batch result for "result".
  std::string image;
  // Set only when the image is the original, because the stored address belongs to the item's
  // input and not to its result.
  OptText url;
  // Holds the result path for "original_with_result" and is empty for the other two modes.
  std::vector<std::string> references;
};

// A new task: the mode's source and the payload's settings.
void fill_new_task(SingleFrameTaskInput& in, const SendToSingleFramePayload& p, const CheckedPayload& c,
                   const ModeSource& mode) {
  // `in.id` stays unset here, which is what separates a new task from a reused one. The prompt and
  // the official special fields come untrimmed from the payload, the generation settings trimmed
  // from the checked copy.
  in.source_image_path = mode.image;
  in.input_image_url = mode.url;
  in.references = mode.references;
  in.prompt = p.prompt;
  in.official_special_id = p.official_special_id;
  in.official_special_name = p.official_special_name;
  in.backend = c.backend;
  in.model = c.model;
  in.aspect_ratio = c.aspect_ratio;
  in.image_size = c.image_size;
  in.marlix_preview_quality = "high";
  in.marlix_preview_moderation = "low";
  in.status = "draft";
}

// The task this item was sent as before keeps its edits; its source follows the mode until it has candidates.
void fill_reused_task(SingleFrameTaskInput& in, const SingleFrameTaskDto& t, const CheckedPayload& c,
                      const ModeSource& mode) {
  // Carrying the stored id makes the save apply to the existing task.
  in.id = t.id;
  // Existing candidates were made from the stored source, so that source and its references stay.
  // The mode's image or address only fills one that is missing.
  if (!t.candidates.empty()) {
    in.source_image_path = t.source_image_path ? t.source_image_path : OptText(mode.image);
    in.input_image_url = t.input_image_url ? t.input_image_url : mode.url;
    in.references = t.references;
  } else {
    in.source_image_path = mode.image;
    in.input_image_url = mode.url;
    in.references = mode.references;
  }
  in.current_image_path = t.current_image_path;
  in.mask_image_url = t.mask_image_url;
  in.mask_path = t.mask_path;
  // From here on the stored settings win: a prompt or model in the new payload does not replace
  // what was edited in the task. Only a missing image size is taken from the payload.
  in.prompt = t.prompt;
  in.official_special_id = t.official_special_id;
  in.official_special_name = t.official_special_name;
  in.backend = t.backend;
  in.model = t.model;
  in.aspect_ratio = t.aspect_ratio;
  in.status = t.status;
  in.error_message = t.error_message;
  in.image_size = t.image_size ? t.image_size : OptText(c.image_size);
  in.marlix_preview_quality = t.marlix_preview_quality.value_or("high");
  in.marlix_preview_moderation = t.marlix_preview_moderation.value_or("low");
}

// Carries one payload from check to JSON. The staging folder is created before the task is looked
// up or saved, so a later failure can leave an empty folder behind.
Result<json::Value> one_payload(Core& core, db::Connection& connection, const SendToSingleFramePayload& p) {
  auto checked = check(p);
  if (!checked) return fail(std::move(checked.error()));
  const CheckedPayload& c = *checked;
  auto staging = staging_folder(connection, c);
  if (!staging) return fail(std::move(staging.error()));

  auto reuse = reusable_task(connection, c, *staging);
  if (!reuse) return fail(std::move(reuse.error()));
  auto item_url = lookup(connection, "SELECT input_image_url FROM batch_items WHERE id = ?1 LIMIT 1", c.item_id);
  if (!item_url) return fail(std::move(item_url.error()));

  // For example, "original_with_result" with original a.png and result b.png gives image a.png,
  // the item's address and references {b.png}; "result" gives image b.png, no address and no
  // references.
  const bool from_original = c.mode != "result";
  ModeSource mode;
  mode.image = from_original ? c.original : c.result;
  mode.url = from_original ? *item_url : OptText();
  if (c.mode == "original_with_result") mode.references = {c.result};

  SingleFrameTaskInput in;
  // This word is also the filter in reusable_task(); the two must stay equal or no task would be
  // found again.
  in.source_type = "batch_result_rework";
  in.source_batch_run_id = c.run_id;
  in.source_batch_item_id = c.item_id;
  // Set for new and reused tasks alike, so a reused task follows the target path of the latest
  // payload.
  in.output_target_path = c.target;
  in.staging_dir = *staging;
  if (!*reuse) {
    fill_new_task(in, p, c, mode);
  } else {
    auto stored = load_single_frame_task(connection, **reuse);
    if (!stored) return fail(std::move(stored.error()));
    // The id was found a moment ago, so an absent task means it went away in between.
    if (!*stored) return fail("已有单帧任务读取失败");
    fill_reused_task(in, **stored, c, mode);
  }
  auto id = save_single_frame_task(core.timestamped_ids, connection, in);
  if (!id) return fail(std::move(id.error()));
  // Loaded again so that the answer shows the task as stored, not as it was put together here.
  auto task = load_single_frame_task(connection, *id);
  if (!task) return fail(std::move(task.error()));
  if (!*task) return fail("单帧任务创建失败: " + p.file_name);
  return to_json(**task);
}

}  // namespace

Result<json::Value> create_single_frame_tasks_from_batch(Core& core, std::vector<SendToSingleFramePayload> payloads) {
  if (payloads.empty()) return fail("请选择要发送到单帧的澜影结果");
  auto connection = db::open_database(core.db);
  if (!connection) return fail(std::move(connection.error()));
  json::Value out = json::Value::array();
  for (const auto& p : payloads) {
    // Each payload is its own transaction; between two, the event loop's short commands that meet a commit under
    // way get in before the next one instead of polling in the busy handler for a gap.
    core.db.loop_visits.let_earlier_visits_end();
    auto task = one_payload(core, *connection, p);
    // Tasks saved for earlier payloads stay in the database; only their JSON is dropped from the
    // answer. Sending the list again finds them through reusable_task().
    if (!task) return fail(std::move(task.error()));
    out.push_back(std::move(*task));
  }
  return out;
}

}  // namespace marlix::single_frame
