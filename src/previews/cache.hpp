#pragma once
// The preview cache: one folder of JPEG files found by name alone. A name is a hash of the source's path text,
// size and last-write time, so a changed source gets a new file and an unchanged one finds its old file.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/app_dirs.hpp"
#include "support/result.hpp"

namespace marlix::previews {

namespace fs = std::filesystem;

inline constexpr std::string_view kCacheFolderName = "preview-thumbnails";

// What the name of a source's cache files depends on besides its path text.
struct SourceStamp {
  std::uint64_t size = 0;
  std::uint64_t seconds = 0;  // last-write time since 1970-01-01 UTC; 0 (and 0 ns) for an earlier time
  std::uint32_t nanoseconds = 0;
};

// From the file's metadata (links followed); the error is the system's text.
Result<SourceStamp> source_stamp(const fs::path& path);

// "{16 hex digits}.jpg" and "viewer-{16 hex digits}.jpg"; `path_text` exactly as the page gave it.
std::string thumbnail_cache_file_name(std::string_view path_text, const SourceStamp& stamp);
std::string viewer_cache_file_name(std::string_view path_text, const SourceStamp& stamp);

// The application's cache folder joined with "preview-thumbnails", created with its parents when missing.
Result<fs::path> preview_cache_dir(const AppDirs& dirs);

// True when anything at `path` can be stat'ed (links followed).
bool cache_entry_exists(const fs::path& path);

// Writes a temporary file beside `target` and renames it into place, so a write that fails part-way leaves
// nothing under the final name. Error: the system's text.
Status write_cache_file(const fs::path& target, std::string_view bytes);

}  // namespace marlix::previews
