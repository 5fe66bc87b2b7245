#pragma once
// What a single-frame run uses to record its work: the candidate and task row writers, the staging folder, the
// placement of a generated file as a candidate, the trust rule for a remembered upload size, the reading of a local
// image for upload.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core_state/core.hpp"
#include "db/sqlite.hpp"
#include "diagnostics/sink.hpp"
#include "json/value.hpp"
#include "single_frame/records.hpp"
#include "support/files.hpp"
#include "support/result.hpp"
#include "upload/prepare.hpp"
#include "upload/reference_upload_cache.hpp"

namespace marlix::single_frame {

namespace fs = std::filesystem;

// A size's width (or height): absent without a size; as a step line's JSON number, null without one.
std::optional<std::int64_t> side(const std::optional<upload::PixelSize>& size, bool width);
json::Value size_side(const std::optional<upload::PixelSize>& size, bool width);

struct NewCandidateRow {
  std::string id;
  std::string task_id;
  std::string path;
  std::string prompt;
  OptText official_special_id;
  std::string backend;
  std::string model;
  OptText params_json;
  std::optional<double> credits_cost;
  OptText cloud_task_id;
};

// Each one statement outside any transaction; an id that matches no row changes nothing and is no error.
Status insert_single_frame_candidate(db::Connection& connection, const NewCandidateRow& row);
Status mark_single_frame_task_failed(db::Connection& connection, std::string_view task_id, std::string_view error,
                                     const OptText& input_image_url, const OptText& mask_image_url,
                                     std::optional<upload::PixelSize> input_size,
                                     std::optional<upload::PixelSize> mask_size,
                                     std::optional<std::int64_t> upload_cache_version);
Status mark_single_frame_task_completed(db::Connection& connection, std::string_view task_id,
                                        std::string_view current_image_path, const OptText& input_image_url,
                                        const OptText& mask_image_url, std::optional<upload::PixelSize> input_size,
                                        std::optional<upload::PixelSize> mask_size,
                                        std::optional<std::int64_t> upload_cache_version, std::string_view staging_dir);
Status set_single_frame_staging_dir(db::Connection& connection, std::string_view task_id, std::string_view staging_dir);
Status save_reference_uploads(db::Connection& connection, std::string_view task_id,
                              const std::vector<upload::ReferenceUploadCache>& uploads);

// The task's stagingDir when it is not blank (as stored), else {data}/single_frame/{task id}/candidates.
// "读取应用数据目录失败: {e}" without a data folder; "创建单帧暂存目录失败: {e}" (EINVAL) for a task id that is
// no plain folder name. Creates nothing.
Result<fs::path> resolve_single_frame_staging_dir(const Core& core, const SingleFrameTaskDto& task);
// Makes that folder. A stagingDir the page named is the user's and may be, or lie below, a link; the default one is
// the core's own below the data folder, where no part may be a link, or the candidates (and the clean-up of the
// run's folder) would go wherever it points. "创建单帧暂存目录失败: {e}" (a link: "Too many levels of symbolic
// links (os error 40)").
Status make_single_frame_staging_dir(const Core& core, const SingleFrameTaskDto& task);

// The first of {stem}.jpg, .png, .webp, .jpeg in the folder that exists (a folder counts).
std::optional<fs::path> find_candidate_output(const fs::path& folder, std::string_view stem);

// Moves the file into the staging folder as candidate-{ms}-{i}{ext} with a move that never replaces an entry, the
// next number on a name already taken; across file systems through an exclusively created copy. "移动候选图失败:
// {e1}; {e2}" when the move and the copy both fail or no name of the millisecond is free; the source then stays.
Result<fs::path> move_candidate_file(const fs::path& source, const fs::path& staging_dir,
                                     const std::function<std::int64_t()>& now_ms = files::unix_millis_now);

// The task's settings as compact SingleFrameCandidateParamsDto JSON.
OptText candidate_params_json(const SingleFrameTaskDto& task);

// The remembered main-image upload size, only for version 2 and both sides in 1..4294967295.
std::optional<upload::PixelSize> trusted_upload_size(const SingleFrameTaskDto& task);

// The whole file (a regular file only) prepared for upload; "读取图片失败: {e}".
Result<upload::PreparedUpload> read_upload_image(DiagnosticsSink& diagnostics, const fs::path& path,
                                                 std::string_view fallback_name);

}  // namespace marlix::single_frame
