#pragma once
// The records in which single-frame tasks and their candidates travel to the page, and the lenient readers of
// the JSON texts kept in their rows. Integers are signed 64-bit like the INTEGER columns they come from.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "json/node.hpp"
#include "json/value.hpp"
#include "support/result.hpp"
#include "upload/reference_upload_cache.hpp"

namespace marlix::single_frame {

using OptText = std::optional<std::string>;

// The generation settings of a task when one of its candidates was made (15 keys).
struct SingleFrameCandidateParamsDto {
  std::string source_type;
  OptText source_image_path;
  OptText input_image_url;
  std::vector<std::string> references;
  OptText mask_path;
  OptText mask_image_url;
  std::string prompt;
  OptText official_special_id;
  OptText official_special_name;
  std::string backend;
  std::string model;
  std::string aspect_ratio;
  OptText image_size;
  OptText marlix_preview_quality;
  OptText marlix_preview_moderation;
};

struct SingleFrameCandidateDto {
  std::string id;
  std::string task_id;
  std::string path;
  std::string prompt;
  OptText official_special_id;
  std::string backend;
  std::string model;
  std::optional<SingleFrameCandidateParamsDto> params;
  std::optional<double> credits_cost;
  OptText cloud_task_id;
  std::string status;  // "generated", "confirmed" or "discarded"
  OptText created_at;
};

struct SingleFrameTaskDto {
  std::string id;
  std::string source_type;
  OptText source_image_path;
  OptText current_image_path;
  OptText input_image_url;
  OptText mask_image_url;
  std::optional<std::int64_t> input_image_upload_width;
  std::optional<std::int64_t> input_image_upload_height;
  std::optional<std::int64_t> mask_image_upload_width;
  std::optional<std::int64_t> mask_image_upload_height;
  std::optional<std::int64_t> upload_cache_version;
  std::vector<std::string> references;
  OptText mask_path;
  std::string prompt;
  OptText official_special_id;
  OptText official_special_name;
  std::string backend;
  std::string model;
  std::string aspect_ratio;
  OptText image_size;
  OptText marlix_preview_quality;
  OptText marlix_preview_moderation;
  std::string status;
  OptText error_message;
  OptText source_batch_run_id;
  OptText source_batch_item_id;
  OptText output_target_path;
  OptText staging_dir;
  OptText created_at;
  OptText updated_at;
  std::vector<SingleFrameCandidateDto> candidates;
  // In memory only: never written to JSON, never sent to the page.
  std::vector<upload::ReferenceUploadCache> reference_uploads;
};

// Strict readers of one record: an object (unknown keys skipped, a known key twice refused) or an array of the
// values in field order.
Status read_record(const json::Node& node, SingleFrameCandidateParamsDto& out);

// Whole-text readers: one JSON value, only space, tab, line feed and carriage return around it.
Result<SingleFrameCandidateParamsDto> parse_candidate_params(std::string_view text);
Result<std::vector<std::string>> parse_references_json(std::string_view text);
Result<std::vector<upload::ReferenceUploadCache>> parse_reference_uploads_json(std::string_view text);

// The lenient column forms: NULL or an unreadable text gives none or an empty list, silently.
std::optional<SingleFrameCandidateParamsDto> parse_candidate_params_json(const OptText& column);
std::vector<std::string> references_from_column(const OptText& column);
std::vector<upload::ReferenceUploadCache> reference_uploads_from_column(const OptText& column);

// JSON forms: keys in declaration order, absent values as null.
json::Value to_json(const SingleFrameCandidateParamsDto& params);
json::Value to_json(const SingleFrameCandidateDto& candidate);
json::Value to_json(const SingleFrameTaskDto& task);

// The stored rows: a task's columns (its candidates are rows of their own) and a candidate's, in field order for a
// SELECT, and the readers of a row so selected. A NULL prompt, backend, model or aspect ratio reads as its default;
// the JSON text columns read leniently; any other column of the wrong storage class fails the row.
inline constexpr int kTaskColumnCount = 31;
inline constexpr int kCandidateColumnCount = 12;
std::string task_columns();
std::string candidate_columns();
Status read_task_row(const db::Statement& row, SingleFrameTaskDto& task);
Status read_candidate_row(const db::Statement& row, SingleFrameCandidateDto& candidate);

}  // namespace marlix::single_frame
