/*
 * Serves the page smaller JPEG copies of local images out of the cache folder. Both image commands
 * admit and check the path, take a stamp of the source and derive the cache name from path and
 * stamp; a hit skips decoding, while a miss goes through render_preview and is written to the
 * cache before its path is returned. The viewer command also probes the source's size first and
 * hands back the source itself when it already fits. Errors travel as Result values whose text
 * begins with the step that failed.
 */
#include "previews/commands.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>

#include "imaging/pixels.hpp"
#include "preview_sources/local_image.hpp"
#include "previews/cache.hpp"
#include "support/files.hpp"
#include "support/os_error.hpp"
#include "support/page_paths.hpp"
#include "support/paths.hpp"

namespace marlix::previews {
namespace {

// Opens the source by the rule for files named from outside (a FIFO, device or folder is refused without
// waiting), refuses it above the decoders' limit before a byte is read, and lets the decoder read it as it goes;
// fits the pixels into the box and encodes. The texts are those of the reading, the decode step and the encoding.
Result<std::string> render_preview(const std::string& path, int box, int quality, std::string_view encode_failure,
                                   imaging::Size& written) {
  auto file = files::open_regular_file(path);
  if (!file) return fail("读取图片失败: " + file.error().text);
  if (file->size() > imaging::kDecodeLimitBytes) {
    return fail("读取图片失败: " + files::too_large_text(imaging::kDecodeLimitBytes));
  }
  auto fitted = imaging::decode_fitted_rgb8_file(file->fd(), imaging::kDecodeLimitBytes, box);
  if (!fitted) return fail("图片解码失败: " + fitted.error());
  auto jpeg = imaging::encode_jpeg(fitted->pixels, quality);
  if (!jpeg) return fail(std::string(encode_failure) + jpeg.error());
  // Set on success alone: after a failed Result the caller must not use `written`.
  written = {fitted->pixels.width, fitted->pixels.height};
  return jpeg;
}

// The size of a cached viewer image read as JPEG; 4096 × 4096 when it cannot be opened or measured.
imaging::Size cached_viewer_size(const std::filesystem::path& path) {
  const imaging::Size fallback{kViewerBox, kViewerBox};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fallback;
  auto size = imaging::read_size(fd, imaging::Format::Jpeg);
  ::close(fd);
  // The descriptor is already closed here, so a failed measurement leaks nothing.
  return size ? *size : fallback;
}

// `shown` is the size of the file at `path`, `original` that of the source. They are equal when
// is_original is true.
json::Value viewer_image(std::string path, imaging::Size shown, imaging::Size original, bool is_original) {
  json::Value out = json::Value::object();
  out["path"] = std::move(path);
  out["width"] = static_cast<std::uint32_t>(shown.width);
  out["height"] = static_cast<std::uint32_t>(shown.height);
  out["original_width"] = static_cast<std::uint32_t>(original.width);
  out["original_height"] = static_cast<std::uint32_t>(original.height);
  out["is_original"] = is_original;
  return out;
}

}  // namespace

// The stamp is taken before the source is decoded. If the source is replaced in between, the copy
// is filed under the old stamp, and a later request with a new stamp looks for another name.
Result<json::Value> preview_thumbnail(Core& core, std::string path) {
  if (!page_paths::for_reading(path)) return fail(std::string(preview_sources::kImageFileMissing));
  if (auto checked = preview_sources::check_image_file(path); !checked) return fail(std::move(checked.error()));
  auto stamp = source_stamp(path);
  if (!stamp) return fail("读取图片信息失败: " + stamp.error());
  auto dir = preview_cache_dir(core.settings.dirs);
  if (!dir) return fail(std::move(dir.error()));
  const std::filesystem::path cached = *dir / thumbnail_cache_file_name(path, *stamp);
  const std::string cached_text = paths::path_to_text(cached);
  if (cache_entry_exists(cached)) return json::Value(cached_text);

  imaging::Size written;
  auto jpeg = render_preview(path, kThumbnailBox, kThumbnailQuality, "缩略图编码失败: ", written);
  if (!jpeg) return fail(std::move(jpeg.error()));
  // The answer is a path, not pixels, so a copy that could not be stored fails the command even
  // though the JPEG is in memory.
  if (auto st = write_cache_file(cached, *jpeg); !st) return fail("写入缩略图缓存失败: " + st.error());
  return json::Value(cached_text);
}

Result<json::Value> preview_viewer_image(Core& core, std::string path) {
  if (!page_paths::for_reading(path)) return fail(std::string(preview_sources::kImageFileMissing));
  if (auto checked = preview_sources::check_image_file(path); !checked) return fail(std::move(checked.error()));
  auto stamp = source_stamp(path);
  if (!stamp) return fail("读取图片信息失败: " + stamp.error());
  auto probe = preview_sources::probe_image_size(path);
  if (!probe) {
    // ReadSize leaves the switch for the return below it, which gives that step its text.
    switch (probe.error().step) {
      case preview_sources::ProbeFailure::Step::Open: return fail("打开图片失败: " + probe.error().text);
      case preview_sources::ProbeFailure::Step::Identify: return fail("识别图片格式失败: " + probe.error().text);
      case preview_sources::ProbeFailure::Step::ReadSize: break;
    }
    return fail("读取图片尺寸失败: " + probe.error().text);
  }
  const imaging::Size original = *probe;
  // Both sides must fit: 4096 × 4096 is shown as it is, while 4097 × 100 needs a copy. This return
  // comes before the cache folder is even resolved.
  if (original.width <= kViewerBox && original.height <= kViewerBox) {
    return viewer_image(std::move(path), original, original, true);
  }

  auto dir = preview_cache_dir(core.settings.dirs);
  if (!dir) return fail(std::move(dir.error()));
  const std::filesystem::path cached = *dir / viewer_cache_file_name(path, *stamp);
  if (cache_entry_exists(cached)) {
    // On a hit nothing was rendered, so the shown size is measured from the cached file; after a
    // render it comes from `written`.
    return viewer_image(paths::path_to_text(cached), cached_viewer_size(cached), original, false);
  }
  imaging::Size written;
  auto jpeg = render_preview(path, kViewerBox, kViewerQuality, "查看器预览图编码失败: ", written);
  if (!jpeg) return fail(std::move(jpeg.error()));
  if (auto st = write_cache_file(cached, *jpeg); !st) return fail("写入查看器预览缓存失败: " + st.error());
  return viewer_image(paths::path_to_text(cached), written, original, false);
}

// Removes the whole folder and makes it again, so it exists but is empty afterwards. A folder that
// was not there is no error for remove_all. If removal fails part way, some entries may be gone
// already and the folder is not recreated.
Result<json::Value> clear_preview_cache(Core& core) {
  auto dir = preview_cache_dir(core.settings.dirs);
  if (!dir) return fail(std::move(dir.error()));
  std::error_code ec;
  std::filesystem::remove_all(*dir, ec);
  if (ec) return fail("清理预览缓存失败: " + os_error_text(ec));
  std::filesystem::create_directories(*dir, ec);
  if (ec) return fail("重建预览缓存目录失败: " + os_error_text(ec));
  return json::Value();
}

// A path that for_reading refuses answers false, not an error, and the file check is then skipped.
Result<json::Value> local_image_file_exists(Core&, std::string path) {
  return json::Value(page_paths::for_reading(path) && preview_sources::is_existing_regular_file(path));
}

}  // namespace marlix::previews
