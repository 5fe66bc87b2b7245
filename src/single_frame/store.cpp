/*
 * Trims and defaults a page's task record into one row of single_frame_tasks, and builds the DTOs
 * the commands answer with from task and candidate rows. Reading the JSON changes nothing;
 * clean-up waits until save_single_frame_task, so the two steps can be used apart. Loading takes
 * the task row first and then its candidates. No function here opens a transaction, so a caller
 * whose calls must agree with each other has to hold one around them. Database errors travel up as
 * failed results, while a missing row is a successful empty optional.
 */
#include "single_frame/store.hpp"

#include <array>

#include "json/builders.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "support/files.hpp"
#include "support/text.hpp"

namespace marlix::single_frame {

namespace {

// The placeholders are positional and must stay in step with the bind_all call in
// save_single_frame_task. In the update part, excluded.x is the incoming value and
// single_frame_tasks.x the stored one, even after an earlier assignment to that column. IS NOT
// also compares NULLs, so a first address replacing NULL counts as a change. With address "a" and
// width 800 stored, saving "a" keeps 800, while saving "b" or NULL clears it. upload_cache_version
// goes only when both addresses are NULL. A column left out of the SET list, such as
// reference_uploads_json, keeps its stored value.
constexpr const char* kSaveTask =
    "INSERT INTO single_frame_tasks (id, source_type, source_image_path, current_image_path, input_image_url, "
    "mask_image_url, input_image_upload_width, input_image_upload_height, mask_image_upload_width, "
    "mask_image_upload_height, upload_cache_version, reference_uploads_json, references_json, mask_path, prompt, "
    "official_special_id, official_special_name, backend, model, aspect_ratio, image_size, "
    "marlix_preview_quality, marlix_preview_moderation, status, error_message, source_batch_run_id, "
    "source_batch_item_id, output_target_path, staging_dir) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, "
    "?23, ?24, ?25, ?26, ?27, ?28, ?29) "
    "ON CONFLICT(id) DO UPDATE SET "
    "source_type = excluded.source_type, "
    "source_image_path = excluded.source_image_path, "
    "current_image_path = excluded.current_image_path, "
    "input_image_url = excluded.input_image_url, "
    "mask_image_url = excluded.mask_image_url, "
    "input_image_upload_width = CASE WHEN excluded.input_image_url IS NULL "
    "OR excluded.input_image_url IS NOT single_frame_tasks.input_image_url THEN NULL "
    "ELSE single_frame_tasks.input_image_upload_width END, "
    "input_image_upload_height = CASE WHEN excluded.input_image_url IS NULL "
    "OR excluded.input_image_url IS NOT single_frame_tasks.input_image_url THEN NULL "
    "ELSE single_frame_tasks.input_image_upload_height END, "
    "mask_image_upload_width = CASE WHEN excluded.mask_image_url IS NULL "
    "OR excluded.mask_image_url IS NOT single_frame_tasks.mask_image_url THEN NULL "
    "ELSE single_frame_tasks.mask_image_upload_width END, "
    "mask_image_upload_height = CASE WHEN excluded.mask_image_url IS NULL "
    "OR excluded.mask_image_url IS NOT single_frame_tasks.mask_image_url THEN NULL "
    "ELSE single_frame_tasks.mask_image_upload_height END, "
    "upload_cache_version = CASE WHEN excluded.input_image_url IS NULL AND excluded.mask_image_url IS NULL "
    "THEN NULL ELSE single_frame_tasks.upload_cache_version END, "
    "references_json = excluded.references_json, "
    "mask_path = excluded.mask_path, "
    "prompt = excluded.prompt, "
    "official_special_id = excluded.official_special_id, "
    "official_special_name = excluded.official_special_name, "
    "backend = excluded.backend, "
    "model = excluded.model, "
    "aspect_ratio = excluded.aspect_ratio, "
    "image_size = excluded.image_size, "
    "marlix_preview_quality = excluded.marlix_preview_quality, "
    "marlix_preview_moderation = excluded.marlix_preview_moderation, "
    "status = excluded.status, "
    "error_message = excluded.error_message, "
    "source_batch_run_id = excluded.source_batch_run_id, "
    "source_batch_item_id = excluded.source_batch_item_id, "
    "output_target_path = excluded.output_target_path, "
    "staging_dir = excluded.staging_dir, "
    "updated_at = CURRENT_TIMESTAMP";

// The match is exact and case-sensitive: "Completed" is not in the list and would be saved as
// "draft". A new status has to be added here, or saving it silently turns it into a draft.
constexpr std::array<std::string_view, 7> kTaskStatuses = {"draft",  "queued",    "generating", "completed",
                                                           "failed", "confirmed", "discarded"};

// The statement must stand on a row selected with task_columns(). The candidates come from another
// table and are appended by load_single_frame_task.
Result<SingleFrameTaskDto> build_single_frame_task_dto(const db::Statement& row) {
  SingleFrameTaskDto t;
  if (auto st = read_task_row(row, t); !st) return fail(std::move(st.error()));
  return t;
}

// Expects the current row of a statement built by select_candidates, whose column list belongs to
// this reader.
Result<SingleFrameCandidateDto> read_candidate(const db::Statement& row) {
  SingleFrameCandidateDto c;
  if (auto st = read_candidate_row(row, c); !st) return fail(std::move(st.error()));
  return c;
}

// The tail is pasted into the SQL as it is and may carry ORDER BY and LIMIT, so it must be fixed
// text with values left to placeholders.
std::string select_candidates(std::string_view where) {
  return "SELECT " + candidate_columns() + " FROM single_frame_candidates " + std::string(where);
}

// Absent references and a list that cannot be serialized both become an empty JSON array, so the
// save goes on and the column gets a list rather than NULL.
std::string references_text(const std::optional<std::vector<std::string>>& references) {
  if (!references) return "[]";
  try {
    return json::write(json::from_text_list(*references));
  } catch (...) {
    return "[]";
  }
}

}  // namespace

// Ties each JSON name to its member. A member added to SingleFrameTaskInput stays unset after
// reading until it gets a line here, and a stored one also needs a column and a bound value in the
// save.
Status read_record(const json::Node& node, SingleFrameTaskInput& out) {
  json::RecordReader reader("SingleFrameTaskInput");
  reader.field("id", out.id)
      .field("sourceType", out.source_type)
      .field("sourceImagePath", out.source_image_path)
      .field("currentImagePath", out.current_image_path)
      .field("inputImageUrl", out.input_image_url)
      .field("maskImageUrl", out.mask_image_url)
      .field("references", out.references)
      .field("maskPath", out.mask_path)
      .field("prompt", out.prompt)
      .field("generationPrompt", out.generation_prompt)
      .field("officialSpecialId", out.official_special_id)
      .field("officialSpecialName", out.official_special_name)
      .field("backend", out.backend)
      .field("model", out.model)
      .field("aspectRatio", out.aspect_ratio)
      .field("imageSize", out.image_size)
      .field("marlixPreviewQuality", out.marlix_preview_quality)
      .field("marlixPreviewModeration", out.marlix_preview_moderation)
      .field("status", out.status)
      .field("errorMessage", out.error_message)
      .field("sourceBatchRunId", out.source_batch_run_id)
      .field("sourceBatchItemId", out.source_batch_item_id)
      .field("outputTargetPath", out.output_target_path)
      .field("stagingDir", out.staging_dir)
      .field("baseUrl", out.base_url)
      .field("apiKey", out.api_key)
      .field("cloudServer", out.cloud_server)
      .field("token", out.token)
      .field("isRefineMode", out.is_refine_mode)
      .field("traceId", out.trace_id)
      .field("candidateId", out.candidate_id);
  return reader.read(node);
}

// The trimmed view points into the caller's text, so the result is copied to outlive it. "  a b "
// gives "a b", and inner spaces stay.
OptText non_empty_trimmed(std::string_view value) {
  const std::string_view t = text::trim(value);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

OptText non_empty_trimmed(const OptText& value) {
  if (!value) return std::nullopt;
  // The explicit view selects the other overload; a bare std::string converts to either parameter
  // type, which would make the call ambiguous.
  return non_empty_trimmed(std::string_view(*value));
}

// Makes two separate reads. Without a transaction held by the caller, another connection may write
// between them, and the candidates may then be newer than the task row.
Result<std::optional<SingleFrameTaskDto>> load_single_frame_task(db::Connection& connection, std::string_view id) {
  SingleFrameTaskDto task;
  {
    auto stmt =
        db::Statement::prepare(connection, "SELECT " + task_columns() + " FROM single_frame_tasks WHERE id = ?1");
    if (!stmt) return fail(std::move(stmt.error()));
    if (auto st = stmt->bind(1, id); !st) return fail(std::move(st.error()));
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    // No row is a success with an empty optional, which lets callers choose their own not-found
    // message.
    if (!*row) return std::optional<SingleFrameTaskDto>();
    auto built = build_single_frame_task_dto(*stmt);
    if (!built) return fail(std::move(built.error()));
    task = std::move(*built);
  }
  // Candidates with the same created_at come in no fixed order, since no second sort key is given.
  auto stmt = db::Statement::prepare(connection, select_candidates("WHERE task_id = ?1 ORDER BY created_at DESC"));
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto st = stmt->bind(1, task.id); !st) return fail(std::move(st.error()));
  for (;;) {
    auto row = stmt->step();
    // The error is checked before the end of the rows, because a failed step taken for the end
    // would pass off a shortened list as complete.
    if (!row) return fail(std::move(row.error()));
    if (!*row) break;
    auto candidate = read_candidate(*stmt);
    if (!candidate) return fail(std::move(candidate.error()));
    task.candidates.push_back(std::move(*candidate));
  }
  return std::optional<SingleFrameTaskDto>(std::move(task));
}

// Both ids must match, so a candidate belonging to another task reads as none, just like an
// unknown id.
Result<std::optional<SingleFrameCandidateDto>> load_single_frame_candidate(db::Connection& connection,
                                                                           std::string_view candidate_id,
                                                                           std::string_view task_id) {
  auto stmt = db::Statement::prepare(connection, select_candidates("WHERE id = ?1 AND task_id = ?2 LIMIT 1"));
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto st = stmt->bind_all(candidate_id, task_id); !st) return fail(std::move(st.error()));
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return std::optional<SingleFrameCandidateDto>();
  auto candidate = read_candidate(*stmt);
  if (!candidate) return fail(std::move(candidate.error()));
  return std::optional<SingleFrameCandidateDto>(std::move(*candidate));
}

// Writes the whole record, not a patch: a field missing from the input replaces the stored value
// with NULL or its default. A page that changes one field must therefore send the others too.
Result<std::string> save_single_frame_task(TimestampedIds& ids, db::Connection& connection,
                                           const SingleFrameTaskInput& in) {
  const std::string id = non_empty_trimmed(in.id).value_or("");
  // The id is stored trimmed, so " t1 " updates the row "t1".
  const std::string task_id = id.empty() ? ids.next("single-task") : id;
  const OptText source_image = non_empty_trimmed(in.source_image_path);
  // Without a given type, the presence of a source image decides: a path gives "local_image", none
  // gives "blank".
  const std::string source_type = non_empty_trimmed(in.source_type).value_or(source_image ? "local_image" : "blank");
  std::string status = non_empty_trimmed(in.status).value_or("draft");
  bool known = false;
  for (auto s : kTaskStatuses) known = known || s == status;
  if (!known) status = "draft";
  // A typed null for the four upload sizes and upload_cache_version. It only matters for a new
  // row; on conflict the statement works from the stored values instead.
  const std::optional<std::int64_t> no_size;
  auto stmt = db::Statement::prepare(connection, kSaveTask);
  if (!stmt) return fail(std::move(stmt.error()));
  // Same order as the column list of kSaveTask. The prompt is the one plain text passed untrimmed,
  // so its spaces and line breaks survive, and an absent prompt is stored as empty text.
  auto st = stmt->bind_all(
      task_id, source_type, source_image, non_empty_trimmed(in.current_image_path),
      non_empty_trimmed(in.input_image_url), non_empty_trimmed(in.mask_image_url), no_size, no_size, no_size, no_size,
      no_size, std::string("[]"), references_text(in.references), non_empty_trimmed(in.mask_path),
      in.prompt.value_or(""), non_empty_trimmed(in.official_special_id), non_empty_trimmed(in.official_special_name),
      non_empty_trimmed(in.backend).value_or("521.VE"), non_empty_trimmed(in.model).value_or("Banana-pro-4k-1-1"),
      non_empty_trimmed(in.aspect_ratio).value_or("1:1"), non_empty_trimmed(in.image_size),
      non_empty_trimmed(in.marlix_preview_quality).value_or("high"),
      non_empty_trimmed(in.marlix_preview_moderation).value_or("low"), status, non_empty_trimmed(in.error_message),
      non_empty_trimmed(in.source_batch_run_id), non_empty_trimmed(in.source_batch_item_id),
      non_empty_trimmed(in.output_target_path), non_empty_trimmed(in.staging_dir));
  if (!st) return fail(std::move(st.error()));
  if (auto run = stmt->run(); !run) return fail(std::move(run.error()));
  // Handed back because the caller cannot otherwise know an id that was trimmed or newly made
  // here.
  return task_id;
}

bool is_plain_component(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  // The bytes are read as unsigned so that those of UTF-8 letters, 0x80 and above, do not turn
  // negative and fail the 0x20 test. An id such as "任务" passes, and so does "..a", since only the
  // exact names "." and ".." are refused.
  for (unsigned char c : id) {
    if (c == '/' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace marlix::single_frame
