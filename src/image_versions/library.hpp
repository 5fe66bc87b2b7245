#pragma once
// The image-version library: a folder tree root / task / asset holding numbered copies "{asset}_v{NN}.{ext}" of
// every archived result. The tree and the names are the whole record; every listing reads the disk.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/store.hpp"
#include "json/value.hpp"
#include "support/app_dirs.hpp"
#include "support/result.hpp"

namespace marlix::image_versions {

namespace fs = std::filesystem;

inline constexpr std::string_view kRootConfigKey = "image_version_library_root";

struct ImageVersion {
  std::uint32_t version = 0;
  std::string archived_path;
  std::string file_name;
  std::int64_t created_at = 0;  // last-write time in Unix ms; 0 when unreadable or before 1970
};
json::Value to_json(const ImageVersion& v);

// The stored root, trimmed; when blank, Documents / "Marlix" / "图片版本库" ("." for an unknown Documents).
fs::path image_version_root(const db::Store& store, const AppDirs& dirs);

// sanitize, trim white space, trim ".", then "未命名" when empty, else the first 120 characters.
std::string version_name_component(std::string_view name);
fs::path image_version_folder(const db::Store& store, const AppDirs& dirs, std::string_view task,
                              std::string_view asset);

// `stem` is exactly "{component}_v{digits}" with the digits a number that fits 32 bits.
std::optional<std::uint32_t> parse_version_number(std::string_view stem, std::string_view component);
// At least two digits: 1 → "01", 100 → "100".
std::string version_file_name(std::string_view component, std::uint32_t version, std::string_view extension);

// The last-write time of a file (links followed) in Unix milliseconds, 0 when unreadable or before 1970.
std::int64_t modified_millis(const fs::path& path);

// The version of `entry` for `component`: a regular file (links followed) with a matching stem.
std::optional<ImageVersion> version_of_entry(const fs::directory_entry& entry, std::string_view component);

// Every version of `component` anywhere below `folder`, depth first in listing order. Each folder (by device
// and inode) is entered once, so links that lead back into the tree end instead of looping.
Status walk_image_versions(const fs::path& folder, std::string_view component, std::vector<ImageVersion>& out);

}  // namespace marlix::image_versions
