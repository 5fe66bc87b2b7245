#pragma once
// The checks of a local image file that every preview command runs first: is it there, does its name say image,
// can its header be read.
#include <filesystem>
#include <string>
#include <variant>

#include "imaging/pixels.hpp"
#include "support/result.hpp"

namespace marlix::preview_sources {

namespace fs = std::filesystem;

inline constexpr const char* kImageFileMissing = "图片文件不存在";
inline constexpr const char* kNotAnImageFile = "不是支持的图片文件";

// A regular file after following links. FIFOs and devices count as missing: reading one would block the
// event-loop thread or never end.
bool is_existing_regular_file(const fs::path& path);

// The media type by extension when `path` names an existing regular file whose type is "image/…"; otherwise
// "图片文件不存在" or "不是支持的图片文件".
Result<std::string> check_image_file(const fs::path& path);

// The size from the header of the image in a file, without decoding it: the file is opened, its kind taken from
// its first bytes (else from its extension), and only PNG, JPEG and WebP headers are read.
struct ProbeFailure {
  enum class Step { Open, Identify, ReadSize } step;
  std::string text;  // the system's or the image codec's text
};
tl::expected<imaging::Size, ProbeFailure> probe_image_size(const fs::path& path);

struct LocalImageReady {};
struct LocalImageMissing {};
struct LocalImageFailed {
  std::string text;  // the failed check's full message
};
using LocalImageState = std::variant<LocalImageReady, LocalImageMissing, LocalImageFailed>;

LocalImageState inspect_local_image(const fs::path& path);

}  // namespace marlix::preview_sources
