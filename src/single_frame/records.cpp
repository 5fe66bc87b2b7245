/*
 * Maps the parameter, candidate and task records to JSON and to database rows from one field table
 * per record. Generic walkers fold over a table and let the member's type choose the overload that
 * writes its JSON value or reads its column. The SELECT lists are built from the same tables as
 * the row readers, so a column's position in the table is its position in the row. Texts that hold
 * JSON pass through strict parsers, and the column forms turn a refusal into an empty value.
 */
#include "single_frame/records.hpp"

#include <tuple>

#include "json/builders.hpp"
#include "json/record.hpp"

namespace marlix::single_frame {

namespace {

// One field of a record: its JSON key, its stored column (empty where the record is not a row of its own), the
// member, and what a NULL text column reads as (none: the field keeps the NULL, or refuses it where it is required).
template <class R, class T>
struct Field {
  // Empty for the reference uploads, whose put() overload writes nothing.
  std::string_view key;
  std::string_view column;
  // A pointer to member, so one compile-time entry serves every record of type R, and T picks the
  // matching json_of() or read_column() overload.
  T R::*slot;
  // Looked at only for plain std::string members. "" and a null pointer differ: the first turns
  // NULL into an empty text, the second leaves NULL to the ordinary read.
  const char* null_text = nullptr;
};

// Lets the compiler work out R and T from the member pointer, so the tables need not spell out
// either type.
template <class R, class T>
constexpr Field<R, T> field(std::string_view key, std::string_view column, T R::*slot,
                            const char* null_text = nullptr) {
  return {key, column, slot, null_text};
}

using Params = SingleFrameCandidateParamsDto;
using Candidate = SingleFrameCandidateDto;
using Task = SingleFrameTaskDto;

// Each record's fields once, in the order of its JSON keys and of its stored columns: the JSON reader, the JSON
// writer and the row reader all walk these lists.
constexpr auto kParamsFields = std::make_tuple(
    field("sourceType", "", &Params::source_type), field("sourceImagePath", "", &Params::source_image_path),
    field("inputImageUrl", "", &Params::input_image_url), field("references", "", &Params::references),
    field("maskPath", "", &Params::mask_path), field("maskImageUrl", "", &Params::mask_image_url),
    field("prompt", "", &Params::prompt), field("officialSpecialId", "", &Params::official_special_id),
    field("officialSpecialName", "", &Params::official_special_name), field("backend", "", &Params::backend),
    field("model", "", &Params::model), field("aspectRatio", "", &Params::aspect_ratio),
    field("imageSize", "", &Params::image_size), field("marlixPreviewQuality", "", &Params::marlix_preview_quality),
    field("marlixPreviewModeration", "", &Params::marlix_preview_moderation));

// Table order is column order: id is column 0, task_id column 1 and params_json column 7. Moving
// an entry moves it in the SELECT list and in the row reader together, so the two cannot drift
// apart.
constexpr auto kCandidateFields = std::make_tuple(
    field("id", "id", &Candidate::id), field("taskId", "task_id", &Candidate::task_id),
    field("path", "path", &Candidate::path), field("prompt", "prompt", &Candidate::prompt, ""),
    field("officialSpecialId", "official_special_id", &Candidate::official_special_id),
    field("backend", "backend", &Candidate::backend, ""), field("model", "model", &Candidate::model, ""),
    field("params", "params_json", &Candidate::params), field("creditsCost", "credits_cost", &Candidate::credits_cost),
    field("cloudTaskId", "cloud_task_id", &Candidate::cloud_task_id), field("status", "status", &Candidate::status),
    field("createdAt", "created_at", &Candidate::created_at));

// The candidates are rows of their own table; the reference uploads are stored and never leave memory.
constexpr auto kTaskFields = std::make_tuple(
    field("id", "id", &Task::id), field("sourceType", "source_type", &Task::source_type),
    field("sourceImagePath", "source_image_path", &Task::source_image_path),
    field("currentImagePath", "current_image_path", &Task::current_image_path),
    field("inputImageUrl", "input_image_url", &Task::input_image_url),
    field("maskImageUrl", "mask_image_url", &Task::mask_image_url),
    field("inputImageUploadWidth", "input_image_upload_width", &Task::input_image_upload_width),
    field("inputImageUploadHeight", "input_image_upload_height", &Task::input_image_upload_height),
    field("maskImageUploadWidth", "mask_image_upload_width", &Task::mask_image_upload_width),
    field("maskImageUploadHeight", "mask_image_upload_height", &Task::mask_image_upload_height),
    field("uploadCacheVersion", "upload_cache_version", &Task::upload_cache_version),
    field("", "reference_uploads_json", &Task::reference_uploads),
    field("references", "references_json", &Task::references), field("maskPath", "mask_path", &Task::mask_path),
    field("prompt", "prompt", &Task::prompt, ""),
    field("officialSpecialId", "official_special_id", &Task::official_special_id),
    field("officialSpecialName", "official_special_name", &Task::official_special_name),
    field("backend", "backend", &Task::backend, "521.VE"), field("model", "model", &Task::model, "Banana-pro-4k-1-1"),
    field("aspectRatio", "aspect_ratio", &Task::aspect_ratio, "1:1"),
    field("imageSize", "image_size", &Task::image_size),
    field("marlixPreviewQuality", "marlix_preview_quality", &Task::marlix_preview_quality),
    field("marlixPreviewModeration", "marlix_preview_moderation", &Task::marlix_preview_moderation),
    field("status", "status", &Task::status), field("errorMessage", "error_message", &Task::error_message),
    field("sourceBatchRunId", "source_batch_run_id", &Task::source_batch_run_id),
    field("sourceBatchItemId", "source_batch_item_id", &Task::source_batch_item_id),
    field("outputTargetPath", "output_target_path", &Task::output_target_path),
    field("stagingDir", "staging_dir", &Task::staging_dir), field("createdAt", "created_at", &Task::created_at),
    field("updatedAt", "updated_at", &Task::updated_at));
// Adding or dropping a field without changing the count in the header stops the build.
static_assert(std::tuple_size_v<decltype(kTaskFields)> == kTaskColumnCount);
static_assert(std::tuple_size_v<decltype(kCandidateFields)> == kCandidateColumnCount);

// --- JSON values of the field types ---

json::Value json_of(const std::string& text) {
  return json::Value(text);
}
json::Value json_of(const OptText& text) {
  return json::from_optional_text(text);
}
json::Value json_of(const std::optional<std::int64_t>& n) {
  return json::from_optional(n);
}
json::Value json_of(const std::optional<double>& n) {
  return json::from_optional_number(n);  // the writer turns a non-finite one into null
}
json::Value json_of(const std::vector<std::string>& texts) {
  return json::from_text_list(texts);
}
// A candidate's settings nest as an object of their own; without settings, or with a stored text
// that could not be read, the key is present as null.
json::Value json_of(const std::optional<Params>& params) {
  return params ? to_json(*params) : json::Value();
}

// The type of the member selects json_of(), so a new field type needs an overload there before it
// can stand in a table.
template <class R, class T>
void put(json::Value& out, const Field<R, T>& f, const R& record) {
  out[std::string(f.key)] = json_of(record.*f.slot);
}
// More specialised than the put() above, so overload resolution prefers it for the reference
// uploads. It keeps them, and their empty key, out of the JSON.
template <class R>
void put(json::Value&, const Field<R, std::vector<upload::ReferenceUploadCache>>&, const R&) {}

template <class R, class Fields>
json::Value json_of_fields(const Fields& fields, const R& record) {
  json::Value out = json::Value::object();
  // The comma fold runs from left to right, so the keys are set in table order.
  std::apply([&](const auto&... f) { (put(out, f, record), ...); }, fields);
  return out;
}

// --- Stored columns of the field types ---

template <class T>
Status read_column(const db::Statement& row, int column, const char* /*null_text*/, T& slot) {
  // Types without an overload of their own, such as the optional texts and numbers, go straight to
  // the statement's typed read.
  return row.read(column, slot);
}
Status read_column(const db::Statement& row, int column, const char* null_text, std::string& slot) {
  // Without a default the plain read decides what a NULL means for a required text, as for id and
  // status.
  if (!null_text) return row.read(column, slot);
  OptText text;
  if (auto st = row.read(column, text); !st) return st;
  // A NULL aspect_ratio in a task row becomes "1:1" and a NULL prompt becomes "". A stored empty
  // string is not NULL and stays as it is.
  slot = text ? std::move(*text) : std::string(null_text);
  return ok();
}
// The JSON text columns are lenient: NULL or an unreadable text gives an empty list or none.
Status read_column(const db::Statement& row, int column, const char*, std::vector<std::string>& slot) {
  OptText text;
  // Leniency covers only what the text says. A column that cannot be read as text at all still
  // fails the row.
  if (auto st = row.read(column, text); !st) return st;
  slot = references_from_column(text);
  return ok();
}
Status read_column(const db::Statement& row, int column, const char*, std::vector<upload::ReferenceUploadCache>& slot) {
  OptText text;
  if (auto st = row.read(column, text); !st) return st;
  slot = reference_uploads_from_column(text);
  return ok();
}
Status read_column(const db::Statement& row, int column, const char*, std::optional<Params>& slot) {
  OptText text;
  if (auto st = row.read(column, text); !st) return st;
  // Goes through the lenient parser, so a damaged settings text costs the candidate its params and
  // not the whole row.
  slot = parse_candidate_params_json(text);
  return ok();
}

// The first column that cannot be read fails the whole row.
template <class R, class Fields>
Status read_fields(const Fields& fields, const db::Statement& row, int first, R& record) {
  // Reads the fields in table order starting at column `first`. On failure the fields before the
  // bad column are already filled, so the record should be used only when the status is good.
  Status st = ok();
  int column = first;
  auto read = [&](const auto& f) {
    // A fold over the tuple cannot be left early, so the status guards each read: after the first
    // failure the remaining fields are skipped and that first error is the one returned.
    if (st) st = read_column(row, column, f.null_text, record.*f.slot);
    // Each table entry stands for exactly one column, whether or not it has a JSON key.
    ++column;
  };
  std::apply([&](const auto&... f) { (read(f), ...); }, fields);
  return st;
}

// Joins the stored names with commas and no trailing one: the candidate table gives "id, task_id,
// path, prompt" and so on. The separator is added only once something is in `out`.
template <class Fields>
std::string column_list(const Fields& fields) {
  std::string out;
  std::apply([&](const auto&... f) { ((out += out.empty() ? "" : ", ", out += f.column), ...); }, fields);
  return out;
}

}  // namespace

// Binds the settings in table order, which is also the order in which an array form lists its
// values. Nothing is written to `out` until read() runs.
Status read_record(const json::Node& node, SingleFrameCandidateParamsDto& out) {
  json::RecordReader reader("SingleFrameCandidateParamsDto");
  std::apply([&](const auto&... f) { (reader.field(f.key, out.*f.slot), ...); }, kParamsFields);
  return reader.read(node);
}

Result<SingleFrameCandidateParamsDto> parse_candidate_params(std::string_view text) {
  return json::read_whole<SingleFrameCandidateParamsDto>(text);
}

Result<std::vector<std::string>> parse_references_json(std::string_view text) {
  return json::read_whole<std::vector<std::string>>(text);
}

Result<std::vector<upload::ReferenceUploadCache>> parse_reference_uploads_json(std::string_view text) {
  return upload::parse_reference_upload_list(text);
}

namespace {

// A lenient column: NULL or a text its strict reader refuses gives nothing, silently.
template <class T>
std::optional<T> read_column(const OptText& column, Result<T> (*parse)(std::string_view)) {
  // T follows from the parser passed in. The parser's error text is dropped here, so a caller
  // cannot tell a NULL column from a damaged one.
  if (!column) return std::nullopt;
  auto value = parse(*column);
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace

std::optional<SingleFrameCandidateParamsDto> parse_candidate_params_json(const OptText& column) {
  return read_column(column, parse_candidate_params);
}

std::vector<std::string> references_from_column(const OptText& column) {
  return read_column(column, parse_references_json).value_or(std::vector<std::string>{});
}

std::vector<upload::ReferenceUploadCache> reference_uploads_from_column(const OptText& column) {
  return read_column(column, parse_reference_uploads_json).value_or(std::vector<upload::ReferenceUploadCache>{});
}

// These settings have no table row of their own; they are stored as one JSON text in the
// candidate's params_json column.
json::Value to_json(const SingleFrameCandidateParamsDto& params) {
  return json_of_fields(kParamsFields, params);
}

json::Value to_json(const SingleFrameCandidateDto& candidate) {
  return json_of_fields(kCandidateFields, candidate);
}

// The field table covers the task's own columns; the candidates are added by hand because they
// come from another table. A task without candidates gets an empty array, not null.
json::Value to_json(const SingleFrameTaskDto& task) {
  json::Value out = json_of_fields(kTaskFields, task);
  json::Value candidates = json::Value::array();
  for (const auto& c : task.candidates) candidates.push_back(to_json(c));
  out["candidates"] = std::move(candidates);
  return out;
}

// A SELECT meant for read_task_row() must begin with exactly this list, since the reader goes by
// position from column 0 and not by name.
std::string task_columns() {
  return column_list(kTaskFields);
}

std::string candidate_columns() {
  return column_list(kCandidateFields);
}

// Fills the task's own columns and leaves `candidates` as it was; they have to be loaded
// separately.
Status read_task_row(const db::Statement& row, SingleFrameTaskDto& task) {
  return read_fields(kTaskFields, row, 0, task);
}

Status read_candidate_row(const db::Statement& row, SingleFrameCandidateDto& candidate) {
  return read_fields(kCandidateFields, row, 0, candidate);
}

}  // namespace marlix::single_frame
