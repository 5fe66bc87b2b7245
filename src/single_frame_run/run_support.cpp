/*
 * Turns the progress of a single-frame run into rows and files. The writers each issue one
 * statement on the caller's connection, and the size columns they fill are later read back through
 * the version and range test that decides whether a remembered upload may be reused. On disk, a
 * staging folder is resolved and then created, a generated image is found by its stem, and it is
 * moved there under a fresh name. Failures travel back as error text with a fixed prefix, except
 * that a JSON text that cannot be built is replaced by an empty list or by none.
 */
#include "single_frame_run/run_support.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "generation_run/reference_upload.hpp"
#include "json/builders.hpp"
#include "json/writer.hpp"
#include "single_frame/file_ops.hpp"
#include "single_frame/store.hpp"
#include "support/files.hpp"
#include "support/os_error.hpp"
#include "support/owned_folders.hpp"
#include "support/page_paths.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"

namespace marlix::single_frame {

// Both columns of a size come from the same optional, so width and height are either both present
// or both absent in the row.
std::optional<std::int64_t> side(const std::optional<upload::PixelSize>& size, bool width) {
  if (!size) return std::nullopt;
  return static_cast<std::int64_t>(width ? size->width : size->height);
}

json::Value size_side(const std::optional<upload::PixelSize>& size, bool width) {
  if (!size) return json::Value();
  return json::Value(static_cast<std::int64_t>(width ? size->width : size->height));
}

// The cloud task id stored here is what settling an interrupted run searches for: once a row
// carries it, the open charge counts as delivered and is not marked owed.
Status insert_single_frame_candidate(db::Connection& connection, const NewCandidateRow& r) {
  return db::run_statement(connection,
                           "INSERT INTO single_frame_candidates (id, task_id, path, prompt, official_special_id, "
                           "backend, model, params_json, credits_cost, cloud_task_id, status) "
                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 'generated')",
                           r.id, r.task_id, r.path, r.prompt, r.official_special_id, r.backend, r.model, r.params_json,
                           r.credits_cost, r.cloud_task_id);
}

Status mark_single_frame_task_failed(db::Connection& connection, std::string_view task_id, std::string_view error,
                                     const OptText& input_image_url, const OptText& mask_image_url,
                                     std::optional<upload::PixelSize> input_size,
                                     std::optional<upload::PixelSize> mask_size,
                                     std::optional<std::int64_t> upload_cache_version) {
  // The arguments follow the placeholder numbers, ?1 to ?9. URLs, sizes and version are
  // overwritten unconditionally, so the caller must pass on those it wants kept; an absent one
  // does not leave the old value standing.
  return db::run_statement(connection,
                           "UPDATE single_frame_tasks SET status = 'failed', error_message = ?1, "
                           "input_image_url = ?2, mask_image_url = ?3, input_image_upload_width = ?4, "
                           "input_image_upload_height = ?5, mask_image_upload_width = ?6, "
                           "mask_image_upload_height = ?7, upload_cache_version = ?8, "
                           "updated_at = CURRENT_TIMESTAMP WHERE id = ?9",
                           error, input_image_url, mask_image_url, side(input_size, true), side(input_size, false),
                           side(mask_size, true), side(mask_size, false), upload_cache_version, task_id);
}

Status mark_single_frame_task_completed(db::Connection& connection, std::string_view task_id,
                                        std::string_view current_image_path, const OptText& input_image_url,
                                        const OptText& mask_image_url, std::optional<upload::PixelSize> input_size,
                                        std::optional<upload::PixelSize> mask_size,
                                        std::optional<std::int64_t> upload_cache_version,
                                        std::string_view staging_dir) {
  // Clearing error_message in the same statement as the status keeps a completed task from showing
  // the text of an earlier failed run.
  return db::run_statement(connection,
                           "UPDATE single_frame_tasks SET status = 'completed', current_image_path = ?1, "
                           "input_image_url = ?2, mask_image_url = ?3, input_image_upload_width = ?4, "
                           "input_image_upload_height = ?5, mask_image_upload_width = ?6, "
                           "mask_image_upload_height = ?7, upload_cache_version = ?8, staging_dir = ?9, "
                           "error_message = NULL, updated_at = CURRENT_TIMESTAMP WHERE id = ?10",
                           current_image_path, input_image_url, mask_image_url, side(input_size, true),
                           side(input_size, false), side(mask_size, true), side(mask_size, false), upload_cache_version,
                           staging_dir, task_id);
}

Status set_single_frame_staging_dir(db::Connection& connection, std::string_view task_id,
                                    std::string_view staging_dir) {
  return db::run_statement(connection,
                           "UPDATE single_frame_tasks SET staging_dir = ?1, updated_at = CURRENT_TIMESTAMP "
                           "WHERE id = ?2",
                           staging_dir, task_id);
}

Status save_reference_uploads(db::Connection& connection, std::string_view task_id,
                              const std::vector<upload::ReferenceUploadCache>& uploads) {
  std::string text;
  try {
    text = upload::write_reference_upload_list(uploads);
  } catch (...) {
    // A list that cannot be written as JSON is stored as an empty one, so the row forgets its
    // remembered uploads instead of the exception leaving the function.
    text = "[]";
  }
  return db::run_statement(connection,
                           "UPDATE single_frame_tasks SET reference_uploads_json = ?1, "
                           "updated_at = CURRENT_TIMESTAMP WHERE id = ?2",
                           text, task_id);
}

// A folder named by the task wins over the default. For a task id "t1" without one, the result is
// {data}/single_frame/t1/candidates.
Result<fs::path> resolve_single_frame_staging_dir(const Core& core, const SingleFrameTaskDto& task) {
  if (task.staging_dir && !text::is_blank(*task.staging_dir)) {
    // The page may name the folder: a relative one would land in whatever folder the host was started in.
    auto given = page_paths::for_writing(*task.staging_dir);
    if (!given) return fail("创建单帧暂存目录失败: " + std::string(page_paths::reason(given.error())));
    return *given;
  }
  if (!core.settings.dirs.data) return fail("读取应用数据目录失败: " + os_error_text(ENOENT));
  // The id becomes a folder name, so one that holds a separator or ".." must be refused before the
  // path is joined, or it could lead out of the single_frame folder.
  if (!is_plain_component(task.id)) return fail("创建单帧暂存目录失败: " + os_error_text(EINVAL));
  return *core.settings.dirs.data / "single_frame" / task.id / "candidates";
}

Status make_single_frame_staging_dir(const Core& core, const SingleFrameTaskDto& task) {
  // Resolving first means that a bad id or a missing data folder fails before anything is created.
  auto staging = resolve_single_frame_staging_dir(core, task);
  if (!staging) return fail(std::move(staging.error()));
  // This must stay the same test as in resolve_single_frame_staging_dir, since it tells which of
  // the two folders was resolved.
  if (task.staging_dir && !text::is_blank(*task.staging_dir)) {
    std::error_code ec;
    // A folder that already exists is no error here, so a repeated run can use the same one.
    fs::create_directories(*staging, ec);
    if (ec) return fail("创建单帧暂存目录失败: " + os_error_text(ec));
    return ok();
  }
  // Reading dirs.data without a check is sound here: on the default branch, resolving has already
  // failed if it was absent.
  auto made = owned_folders::make(*core.settings.dirs.data, {"single_frame", task.id, "candidates"});
  if (!made) return fail("创建单帧暂存目录失败: " + made.error());
  return ok();
}

std::optional<fs::path> find_candidate_output(const fs::path& folder, std::string_view stem) {
  // The order decides when several files share the stem: with both a.png and a.jpg present, a.jpg
  // is returned. A failed stat of any kind counts as absent, and since stat follows links, a
  // dangling link is passed over.
  for (const char* ext : {".jpg", ".png", ".webp", ".jpeg"}) {
    fs::path p = folder / (std::string(stem) + ext);
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) return p;
  }
  return std::nullopt;
}

Result<fs::path> move_candidate_file(const fs::path& source, const fs::path& staging_dir,
                                     const std::function<std::int64_t()>& now_ms) {
  const auto name = paths::file_name(source);
  const auto extension = name ? paths::extension_of_name(*name) : std::nullopt;
  const std::string ext = extension ? "." + *extension : ".jpg";
  // The clock is read once, so the attempts differ only in their counter: at 1700000000000 a .png
  // source tries candidate-1700000000000-0.png, then candidate-1700000000000-1.png, up to 999.
  const std::string ms = std::to_string(now_ms());
  // Both texts start as "already exists" so that the final message has a meaning for each even if
  // one operation never failed.
  std::string e1 = os_error_text(EEXIST), e2 = os_error_text(EEXIST);
  for (int i = 0; i < 1000; ++i) {
    const fs::path target = staging_dir / ("candidate-" + ms + "-" + std::to_string(i) + ext);
    // A source that already bears the target name is finished. Without this test the move would
    // find the name taken by the source itself and go on to the next number.
    if (paths::compare_paths(target, source) == 0) return target;
    auto moved = files::move_no_replace(source, target);
    if (moved) return target;
    e1 = moved.error().text;
    if (moved.error().exists) continue;
    // Another file system: an exclusively created copy keeps a name another run took meanwhile.
    auto copied = copy_file_exclusive(source, target);
    // The source is removed only after the copy has succeeded, so a failed copy never costs the
    // image.
    if (copied) {
      ::unlink(source.c_str());  // both files stay when the source cannot go; the candidate is placed
      return target;
    }
    e2 = copied.error().text;
    if (copied.error().exists) continue;
    return fail("移动候选图失败: " + e1 + "; " + e2);
  }
  return fail("移动候选图失败: " + e1 + "; " + e2);
}

OptText candidate_params_json(const SingleFrameTaskDto& task) {
  // The candidate gets its own copy of the settings, so later edits to the task do not change what
  // its row says it was made from.
  SingleFrameCandidateParamsDto p;
  p.source_type = task.source_type;
  p.source_image_path = task.source_image_path;
  p.input_image_url = task.input_image_url;
  p.references = task.references;
  p.mask_path = task.mask_path;
  p.mask_image_url = task.mask_image_url;
  p.prompt = task.prompt;
  p.official_special_id = task.official_special_id;
  p.official_special_name = task.official_special_name;
  p.backend = task.backend;
  p.model = task.model;
  p.aspect_ratio = task.aspect_ratio;
  p.image_size = task.image_size;
  p.marlix_preview_quality = task.marlix_preview_quality;
  p.marlix_preview_moderation = task.marlix_preview_moderation;
  try {
    return json::write(to_json(p));
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<upload::PixelSize> trusted_upload_size(const SingleFrameTaskDto& task) {
  constexpr std::int64_t kLargest = 4'294'967'295;
  // An absent version also compares unequal to 2 and is refused.
  if (task.upload_cache_version != 2) return std::nullopt;
  const auto& w = task.input_image_upload_width;
  const auto& h = task.input_image_upload_height;
  // The range is tested before the narrowing below: 4294967296 would otherwise become 0 as a
  // 32-bit side. One bad side rejects the whole size.
  if (!w || !h || *w < 1 || *w > kLargest || *h < 1 || *h > kLargest) return std::nullopt;
  return upload::PixelSize{static_cast<std::uint32_t>(*w), static_cast<std::uint32_t>(*h)};
}

Result<upload::PreparedUpload> read_upload_image(DiagnosticsSink& diagnostics, const fs::path& path,
                                                 std::string_view fallback_name) {
  auto prepared = generation_run::read_local_upload(diagnostics, path, fallback_name);
  if (!prepared) return fail("读取图片失败: " + prepared.error());
  return prepared;
}

}  // namespace marlix::single_frame
