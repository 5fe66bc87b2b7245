/*
 * Defines how versions are laid out on disk and how they are recognised again. Names are cleaned
 * into components that serve both as folders and as the start of file names, so writing and
 * searching must go through the same cleaning to meet. Reading a version reverses the naming: the
 * stem must be the component, "_v" and digits. The walk applies that test to every file below a
 * folder and uses device and inode numbers to enter each folder once.
 */
#include "image_versions/library.hpp"

#include <sys/stat.h>

#include <charconv>
#include <cstdio>
#include <set>
#include <utility>

#include "db/config_store.hpp"
#include "support/files.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"

namespace marlix::image_versions {
namespace {

constexpr std::size_t kComponentChars = 120;

using FolderId = std::pair<dev_t, ino_t>;

// Identifies a folder by what it is and not by its path, so two links to one folder give the same
// id. Anything that is not a folder gives none.
std::optional<FolderId> folder_id(const fs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return FolderId{st.st_dev, st.st_ino};
}

Status walk(const fs::path& folder, std::string_view component, std::vector<ImageVersion>& out,
            std::set<FolderId>& entered) {
  auto entries = files::list_dir(folder);
  if (!entries) return fail("读取版本库目录失败: " + entries.error());
  for (const auto& entry : *entries) {
    if (const auto id = folder_id(entry.path())) {
      // Ids stay in the set after their folder is done. A link back to a parent therefore cannot
      // loop, and a folder reachable by two paths is read only through the first.
      if (!entered.insert(*id).second) continue;
      if (auto st = walk(entry.path(), component, out, entered); !st) return st;
      continue;
    }
    if (auto version = version_of_entry(entry, component)) out.push_back(std::move(*version));
  }
  return ok();
}

}  // namespace

json::Value to_json(const ImageVersion& v) {
  json::Value out = json::Value::object();
  out["version"] = v.version;
  out["archivedPath"] = v.archived_path;
  out["fileName"] = v.file_name;
  out["createdAt"] = v.created_at;
  return out;
}

fs::path image_version_root(const db::Store& store, const AppDirs& dirs) {
  const auto stored = db::get_config(store, kRootConfigKey);
  const std::string_view value = stored ? text::trim(*stored) : std::string_view();
  if (!value.empty()) return fs::path(std::string(value));
  const fs::path documents = dirs.documents ? *dirs.documents : fs::path(".");
  return documents / "Marlix" / "图片版本库";
}

std::string version_name_component(std::string_view name) {
  const std::string sanitized = text::sanitize_file_name(name);
  // A name made only of dots would point at the folder itself or its parent. Stripping the dots
  // empties it, and the fallback name is used.
  const std::string_view trimmed = text::trim_char(text::trim(sanitized), U'.');
  if (trimmed.empty()) return "未命名";
  return text::take_chars(trimmed, kComponentChars);
}

fs::path image_version_folder(const db::Store& store, const AppDirs& dirs, std::string_view task,
                              std::string_view asset) {
  return image_version_root(store, dirs) / version_name_component(task) / version_name_component(asset);
}

std::optional<std::uint32_t> parse_version_number(std::string_view stem, std::string_view component) {
  // With the component "hero", "hero_v07" leaves "_v07" and gives 7, while "hero2_v07" leaves
  // "2_v07" and is refused below.
  if (stem.size() < component.size() + 2 || stem.substr(0, component.size()) != component) return std::nullopt;
  const std::string_view rest = stem.substr(component.size());
  if (rest.substr(0, 2) != "_v") return std::nullopt;
  const std::string_view digits = rest.substr(2);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the 64-bit value cannot overflow however many digits follow.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::string version_file_name(std::string_view component, std::uint32_t version, std::string_view extension) {
  char number[16];
  // Two digits is a minimum: 7 becomes "07" and 123 stays "123". The longest number has ten
  // digits, which fits the buffer.
  std::snprintf(number, sizeof number, "%02u", version);
  return std::string(component) + "_v" + number + "." + std::string(extension);
}

std::int64_t modified_millis(const fs::path& path) {
  struct stat st {};
  // 0 stands for a time that cannot be read and for one before 1970.
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return 0;
  // 12 s and 345678901 ns give 12345: the part below a millisecond is dropped.
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

std::optional<ImageVersion> version_of_entry(const fs::directory_entry& entry, std::string_view component) {
  if (!files::is_regular_file(entry.path())) return std::nullopt;
  const auto name = paths::file_name(entry.path());
  if (!name) return std::nullopt;
  const auto number = parse_version_number(paths::stem_of_name(*name), component);
  if (!number) return std::nullopt;
  return ImageVersion{*number, paths::path_to_text(entry.path()), *name, modified_millis(entry.path())};
}

Status walk_image_versions(const fs::path& folder, std::string_view component, std::vector<ImageVersion>& out) {
  std::set<FolderId> entered;
  // The starting folder is marked first, so a link further down that leads back to it is skipped.
  // Without an id the walk still runs, and listing the folder reports the failure.
  if (const auto id = folder_id(folder)) entered.insert(*id);
  return walk(folder, component, out, entered);
}

}  // namespace marlix::image_versions
