#pragma once
// Loading and saving single-frame tasks and candidates on a connection the caller holds, the page's task record,
// and the small helpers every command of the single-frame store shares.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "json/node.hpp"
#include "single_frame/records.hpp"
#include "support/result.hpp"
#include "support/timestamped_ids.hpp"

namespace marlix::single_frame {

inline constexpr const char* kTaskNotFound = "单帧任务不存在";

// The page's task record (31 fields, every one optional; nothing is trimmed or defaulted by reading).
struct SingleFrameTaskInput {
  OptText id;
  OptText source_type;
  OptText source_image_path;
  OptText current_image_path;
  OptText input_image_url;
  OptText mask_image_url;
  std::optional<std::vector<std::string>> references;
  OptText mask_path;
  OptText prompt;
  OptText generation_prompt;
  OptText official_special_id;
  OptText official_special_name;
  OptText backend;
  OptText model;
  OptText aspect_ratio;
  OptText image_size;
  OptText marlix_preview_quality;
  OptText marlix_preview_moderation;
  OptText status;
  OptText error_message;
  OptText source_batch_run_id;
  OptText source_batch_item_id;
  OptText output_target_path;
  OptText staging_dir;
  OptText base_url;  // accepted and never read
  OptText api_key;   // accepted and never read
  OptText cloud_server;
  OptText token;
  std::optional<bool> is_refine_mode;
  OptText trace_id;
  OptText candidate_id;
};

Status read_record(const json::Node& node, SingleFrameTaskInput& out);

// The text without Unicode white space at both ends; none when nothing remains.
OptText non_empty_trimmed(const OptText& text);
OptText non_empty_trimmed(std::string_view text);

// The task with all its candidates (newest first), none when no row has the id, or the database error; no partial
// task is answered.
Result<std::optional<SingleFrameTaskDto>> load_single_frame_task(db::Connection& connection, std::string_view id);
// The candidate with that id under that task, or none.
Result<std::optional<SingleFrameCandidateDto>> load_single_frame_candidate(db::Connection& connection,
                                                                           std::string_view candidate_id,
                                                                           std::string_view task_id);

// One upsert of the 29 stored columns; answers the id written. On an existing row it keeps the creation time and
// the remembered reference uploads, and keeps an upload size only while its image address is unchanged.
// A blank id takes a new "single-task-…" one from `ids`.
Result<std::string> save_single_frame_task(TimestampedIds& ids, db::Connection& connection,
                                           const SingleFrameTaskInput& input);

// True for a text that may be used as one folder name: not empty, not "." or "..", no "/" and no control
// character (NUL included).
bool is_plain_component(std::string_view id);

}  // namespace marlix::single_frame
