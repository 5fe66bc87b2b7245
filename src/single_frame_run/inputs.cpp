/*
 * Decides which images and image-host addresses a single-frame run works with before it generates.
 * The task's stored addresses are taken over first, then the main image is settled, from its file
 * if there is one and otherwise from the remembered address, and the mask is checked against the
 * size that step left. Extra references come last; their new upload list goes to the database and
 * then onto the task. A stale main or mask address is only cleared here, leaving the upload to the
 * generation, while local references are reused or sent on the spot.
 */
#include "single_frame_run/inputs.hpp"

#include <sys/stat.h>

#include "db/connection.hpp"
#include "generation_client/single_frame_step_log.hpp"
#include "generation_client/stop_watch.hpp"
#include "generation_run/reference_upload.hpp"
#include "json/builders.hpp"
#include "runtime/runtime.hpp"
#include "single_frame_run/run_support.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"
#include "upload/image_hosts.hpp"

namespace marlix::single_frame {

namespace asio = boost::asio;

namespace {

// Inclusive upper bound for a stored side: 4294967295 still passes, while 0 and 4294967296 make
// the whole size count as unknown.
constexpr std::int64_t kLargestSide = 4'294'967'295;

bool valid_size(const std::optional<std::int64_t>& w, const std::optional<std::int64_t>& h) {
  return w && h && *w >= 1 && *w <= kLargestSide && *h >= 1 && *h <= kLargestSide;
}

json::Value optional_number(const std::optional<std::int64_t>& n) {
  return n ? json::Value(*n) : json::Value();
}

// A remembered size (stored width and height) against the size it must match: equal when both are valid and
// equal, or when neither is known; and only in entries of the current version.
bool remembered_size_matches(const std::optional<std::int64_t>& w, const std::optional<std::int64_t>& h,
                             const std::optional<std::int64_t>& version,
                             const std::optional<upload::PixelSize>& target) {
  // A missing version compares unequal too, so an entry stored without one is not reused.
  if (version != upload::kUploadCacheVersion) return false;
  // Stored 1024 x 768 matches a target of 1024 x 768, but not 768 x 1024 and not an unknown
  // target.
  if (valid_size(w, h))
    return target && static_cast<std::int64_t>(target->width) == *w && static_cast<std::int64_t>(target->height) == *h;
  // An absent or out-of-range stored size counts as unknown, which agrees only with a target that
  // is unknown as well.
  return !target;
}

// The test is case-sensitive and starts at the first character; an entry that fails it is treated
// as a local path by the reference loop.
bool is_web_address(std::string_view entry) {
  return entry.starts_with("http://") || entry.starts_with("https://");
}

}  // namespace

// Gives the path back only if it names a regular file at the moment of the call. A link to such a
// file passes, since stat follows links; a directory, an empty path or a failed stat gives
// nothing.
std::optional<fs::path> existing_file_path(const OptText& path) {
  if (!path) return std::nullopt;
  // stat would read the text only up to an embedded NUL and so could test a different file from
  // the one the returned path names.
  if (path->find('\0') != std::string::npos) return std::nullopt;
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return fs::path(*path);
}

namespace {

// The run's step lines, each naming the task and the run's trace.
struct InputStepLog {
  // Both members are references, so each copy of this log, such as those held by the reference
  // hooks, needs the run and the task to outlive it.
  InputRun& run;
  const SingleFrameTaskDto& task;
  void operator()(std::string_view step, std::string_view status, std::string_view message, json::Value details) const {
    log_single_frame_step(run.diagnostics, &run.core.host, task.id, run.trace_id, step, status, message,
                          std::move(details));
  }
};

// The file decides the size; the remembered address stays only when it was uploaded at that size.
asio::awaitable<Status> inspect_main_image(InputRun& run, const SingleFrameTaskDto& task, const fs::path& main_image,
                                           PreparedRunInputs& out) {
  const InputStepLog log{run, task};
  const std::string path_text = paths::path_to_text(main_image);
  log("main_image_inspect", "start", "正在检查主编辑图上传尺寸", json::sorted_object({{"path", path_text}}));
  // Reading and decoding block: they go to the blocking pool, so that the workers stay free for the stop watcher.
  auto read_main = [&run, &main_image] {
    return read_upload_image(run.diagnostics, main_image, "single-main-reference");
  };
  auto prepared = co_await runtime::blocking(run.core.runtime, read_main);
  // An unreadable main image ends the preparation, whereas a missing reference is skipped.
  if (!prepared) co_return fail(std::move(prepared.error()));
  // Replaces the size taken from the task, so that the mask is later compared with the file as it
  // is now.
  out.main_upload_size = prepared->dimensions;
  const bool matches =
      task.input_image_url && remembered_size_matches(task.input_image_upload_width, task.input_image_upload_height,
                                                      task.upload_cache_version, prepared->dimensions);
  log("main_image_inspect", "success", "主编辑图上传尺寸已确认",
      json::sorted_object({{"cache_matches", matches},
                           {"cache_version", upload::kUploadCacheVersion},
                           {"original_path", path_text},
                           {"upload_bytes", static_cast<std::int64_t>(prepared->bytes.size())},
                           {"upload_height", size_side(prepared->dimensions, false)},
                           {"upload_width", size_side(prepared->dimensions, true)}}));
  // With the address gone, the generation still gets the file's path to upload from. The mask's
  // address goes too, even if its own stored size would fit. The task keeps its old addresses
  // until the run writes the new ones back.
  if (out.main_image_url && !matches) {
    log("main_image_cache", "warning", "主图缓存尺寸缺失或不匹配，将重新上传主图并重传蒙版",
        json::sorted_object({{"stored_height", optional_number(task.input_image_upload_height)},
                             {"stored_width", optional_number(task.input_image_upload_width)},
                             {"stored_version", optional_number(task.upload_cache_version)},
                             {"target_height", size_side(prepared->dimensions, false)},
                             {"target_width", size_side(prepared->dimensions, true)}}));
    out.main_image_url.reset();
    out.mask_image_url.reset();
  }
  co_return ok();
}

// Only a remembered address: usable as it is, but a mask cannot be aligned to it without its upload size.
Status check_remembered_main_image(const InputStepLog& log, const SingleFrameTaskDto& task,
                                   const PreparedRunInputs& out) {
  const json::Value stored_version = optional_number(task.upload_cache_version);
  if (out.main_upload_size) {
    log("main_image_cache", "success", "复用可信主图图床缓存",
        json::sorted_object({{"cache_version", stored_version},
                             {"upload_height", size_side(out.main_upload_size, false)},
                             {"upload_width", size_side(out.main_upload_size, true)}}));
    return ok();
  }
  log("main_image_cache", "warning", "仅存在旧图床链接，但缺少上传尺寸元数据",
      json::sorted_object({{"has_mask_image_url", task.mask_image_url.has_value()},
                           {"has_mask_path", task.mask_path.has_value()},
                           {"stored_version", stored_version}}));
  // Tests the stored path, not the file: align_mask, which would drop a missing mask, runs only
  // after this check, so a path to a deleted mask also ends the run here.
  if (task.mask_path) {
    return fail(
        "当前主图只有旧图床链接，缺少上传尺寸，无法安全对齐局部修改蒙版；请重新选择主编辑图或移除蒙版后再生成。");
  }
  return ok();
}

// A mask is only usable at the size of the main image it was aligned to.
void align_mask(const InputStepLog& log, const SingleFrameTaskDto& task, bool has_main_image_path,
                PreparedRunInputs& out) {
  out.has_main_reference = has_main_image_path || out.main_image_url.has_value();
  // Without a main image there is nothing to align to, so the mask file stays unset and the
  // address is cleared below.
  if (out.has_main_reference) out.mask_file = existing_file_path(task.mask_path);
  if (task.mask_path && !out.mask_file) {
    log("mask_missing", "warning", "蒙版文件不存在，本次不使用局部修改蒙版",
        json::sorted_object({{"mask_path", *task.mask_path}}));
  }
  // A remembered mask address is not used on its own; it needs the local file beside it.
  if (!out.mask_file) {
    out.mask_image_url.reset();
  } else if (out.mask_image_url && !remembered_size_matches(task.mask_image_upload_width, task.mask_image_upload_height,
                                                            task.upload_cache_version, out.main_upload_size)) {
    log("mask_cache", "warning", "蒙版缓存尺寸缺失或与主图上传尺寸不一致，将重新上传蒙版",
        json::sorted_object({{"stored_height", optional_number(task.mask_image_upload_height)},
                             {"stored_width", optional_number(task.mask_image_upload_width)},
                             {"stored_version", optional_number(task.upload_cache_version)},
                             {"target_height", size_side(out.main_upload_size, false)},
                             {"target_width", size_side(out.main_upload_size, true)},
                             {"target_version", upload::kUploadCacheVersion}}));
    // Only the address is dropped. A mask stored at 1024 x 1024 beside a main image now at 800 x
    // 600 keeps mask_file, from which the generation gets its mask path.
    out.mask_image_url.reset();
  }
}

// The run's words for its references: a read failure is the image reader's, an upload failure says so.
constexpr generation_run::ReferenceTexts kReferenceTexts{
    [](std::string_view, std::string_view cause) { return "读取图片失败: " + std::string(cause); },
    [](std::string_view, std::string_view cause) { return "参考图上传失败: " + std::string(cause); },
    kForcedStopText,
};

generation_run::ReferenceHooks reference_lines(const InputStepLog& log) {
  generation_run::ReferenceHooks hooks;
  hooks.reused = [log](const std::string& entry, const upload::PreparedUpload& prepared) {
    log("reference_cache", "success", "复用辅助参考图图床缓存",
        json::sorted_object({{"reference", entry},
                             {"upload_height", size_side(prepared.dimensions, false)},
                             {"upload_width", size_side(prepared.dimensions, true)}}));
  };
  hooks.uploading = [log](const std::string& entry, const upload::PreparedUpload& prepared) {
    log("reference_upload", "start", "正在上传辅助参考图",
        json::sorted_object({{"reference", entry},
                             {"upload_bytes", static_cast<std::int64_t>(prepared.bytes.size())},
                             {"upload_height", size_side(prepared.dimensions, false)},
                             {"upload_width", size_side(prepared.dimensions, true)}}));
  };
  return hooks;
}

// References, in order, each reused or uploaded; the new list replaces the stored one.
asio::awaitable<Status> prepare_references(InputRun& run, SingleFrameTaskDto& task, PreparedRunInputs& out) {
  const InputStepLog log{run, task};
  generation_run::RememberedUploads remembered(task.reference_uploads);
  generation_run::ReferenceUploadStep step{
      run.core.runtime,
      run.diagnostics,
      [&run](upload::PreparedUpload prepared) -> asio::awaitable<Result<std::string>> {
        // The image is a by-value parameter, so it lives in this coroutine's frame for the whole
        // upload.
        co_return co_await upload::upload_to_image_hosts(run.core.settings.direct_route.image_hosts, run.client,
                                                         run.diagnostics, prepared);
      },
      kReferenceTexts,
      ForcedStops::since(run.core.run_control, run.force_stops_seen),
      &remembered,
      reference_lines(log),
  };
  for (const std::string& entry : task.references) {
    if (text::is_blank(entry)) continue;
    if (is_web_address(entry)) {
      out.reference_urls.push_back(entry);
      // A web address is remembered as its own upload, with no size, so that it also has an entry
      // among the remembered uploads.
      remembered.remember(upload::remembered_upload(entry, entry, std::nullopt));
      continue;
    }
    const auto file = existing_file_path(entry);
    if (!file) {
      log("reference_missing", "warning", "辅助参考图不存在，已跳过", json::sorted_object({{"reference", entry}}));
      run.diagnostics.record_event("warning", "single_frame_reference_missing", "extra reference image is missing",
                                   json::sorted_object({{"reference", entry}}));
      continue;
    }
    auto address = co_await generation_run::send_local_reference(step, entry, *file, "reference.png");
    // Returns before the save below, so task.reference_uploads keeps its old list when a reference
    // fails.
    if (!address) co_return fail(std::move(address.error()));
    out.reference_urls.push_back(std::move(*address));
  }
  std::vector<upload::ReferenceUploadCache> uploads = remembered.take_written();
  auto save_uploads = [&run, &task, &uploads]() -> Status {
    auto connection = db::open_database(run.core.db);
    if (!connection) return fail(std::move(connection.error()));
    return save_reference_uploads(*connection, task.id, uploads);
  };
  // The lambda borrows uploads, so the list may be moved onto the task only after this wait; a
  // failed save leaves the task's list as it was.
  if (const Status saved = co_await runtime::blocking(run.core.runtime, save_uploads); !saved) {
    co_return fail(saved.error());
  }
  task.reference_uploads = std::move(uploads);
  // The first count takes in blank and missing entries, the second only usable addresses: a web
  // address, a blank entry, a missing file and a sent file give 4 and 2.
  log("references_ready", "success", "辅助参考图已准备完成",
      json::sorted_object({{"reference_count", static_cast<std::int64_t>(task.references.size())},
                           {"uploaded_count", static_cast<std::int64_t>(out.reference_urls.size())}}));
  co_return ok();
}

}  // namespace

// The run is taken by value, so the references that the helpers and the log hold point into this
// coroutine's frame; the task is borrowed and must outlive the call.
asio::awaitable<Result<PreparedRunInputs>> prepare_single_frame_inputs(InputRun run, SingleFrameTaskDto& task,
                                                                       std::optional<fs::path> main_image_path) {
  const InputStepLog log{run, task};
  PreparedRunInputs out;
  out.main_image_url = task.input_image_url;
  out.mask_image_url = task.mask_image_url;
  out.main_upload_size = trusted_upload_size(task);
  if (main_image_path) {
    if (const Status inspected = co_await inspect_main_image(run, task, *main_image_path, out); !inspected) {
      co_return fail(inspected.error());
    }
  } else if (out.main_image_url) {
    if (const Status checked = check_remembered_main_image(log, task, out); !checked) co_return fail(checked.error());
  }
  // Must follow the main image step, which may still change the main address and the upload size
  // that the mask is judged by.
  align_mask(log, task, main_image_path.has_value(), out);
  // With no references the stored upload list is neither rewritten nor cleared.
  if (task.references.empty()) co_return out;
  if (const Status ready = co_await prepare_references(run, task, out); !ready) co_return fail(ready.error());
  co_return out;
}

}  // namespace marlix::single_frame
