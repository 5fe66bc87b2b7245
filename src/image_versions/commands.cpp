/*
 * Carries out the page's requests on the version library, with each version a plain file whose
 * name holds its number. Archiving and listing derive the same folder from task and asset and read
 * the numbers back from the file names, so the folder itself is the only record of what exists.
 * Finding by output walks the whole root instead, as the task is not known there. Activation goes
 * the other way and hands an archived file's bytes to the core's saver. Paths are checked before
 * the file system is touched, and texts from the page are trimmed first.
 */
#include "image_versions/commands.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "db/config_store.hpp"
#include "image_versions/library.hpp"
#include "imaging/image.hpp"
#include "support/files.hpp"
#include "support/os_error.hpp"
#include "support/page_paths.hpp"
#include "support/paths.hpp"
#include "support/sorting.hpp"
#include "support/text.hpp"

namespace marlix::image_versions {
namespace {

json::Value as_array(const std::vector<ImageVersion>& versions) {
  json::Value out = json::Value::array();
  for (const auto& v : versions) out.push_back(to_json(v));
  return out;
}

// True for an entry of any kind, links followed. An entry that cannot be examined, for instance
// for lack of permission, counts as absent.
bool path_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The highest version number of `component` directly in `folder`; a folder that cannot be listed holds none.
std::optional<std::uint32_t> highest_version(const fs::path& folder, std::string_view component) {
  auto entries = files::list_dir(folder);
  if (!entries) return std::nullopt;
  std::optional<std::uint32_t> highest;
  for (const auto& entry : *entries) {
    // The fallback of 0 only feeds the comparison: a folder holding just v00 yields 0, which is
    // not the same as no version at all.
    if (auto v = version_of_entry(entry, component)) highest = std::max(highest.value_or(0), v->version);
  }
  return highest;
}

// A plain copy that keeps the source's content and last-write time and never replaces an existing entry.
Status copy_keeping_time(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::none, ec);
  if (ec) return fail(os_error_text(ec));
  const auto time = fs::last_write_time(from, ec);
  // The time is carried over as far as possible. A failure here is not reported, since the content
  // has already been copied.
  if (!ec) fs::last_write_time(to, time, ec);
  return ok();
}

}  // namespace

Result<json::Value> get_image_version_root(Core& core) {
  return json::Value(paths::path_to_text(image_version_root(core.db, core.settings.dirs)));
}

Result<json::Value> set_image_version_root(Core& core, std::string path) {
  // A view into `path`, which lives to the end of the call; the trimmed text is what gets checked
  // and stored.
  const std::string_view root = text::trim(path);
  // Empty asks for the default root; anything else is a folder the library is written into.
  if (!root.empty()) {
    if (auto checked = page_paths::for_writing(root); !checked) {
      return fail("版本库" + std::string(page_paths::reason(checked.error())));
    }
  }
  if (auto st = db::save_config(core.db, kRootConfigKey, root); !st) return fail(std::move(st.error()));
  return json::Value();
}

Result<json::Value> archive_image_version(Core& core, std::string source_path, std::string task, std::string asset) {
  const std::string source(text::trim(source_path));
  if (source.empty()) return fail("源文件路径为空");
  if (!page_paths::for_reading(source) || !files::is_regular_file(source)) return fail("源文件不存在：" + source);
  const fs::path folder = image_version_folder(core.db, core.settings.dirs, task, asset);
  // The root may come from the stored setting as written (save_config does not check it), and a name holding a
  // NUL would cut the folder short.
  if (auto checked = page_paths::for_writing(folder.native()); !checked) {
    return fail("创建版本库目录失败: " + std::string(page_paths::reason(checked.error())));
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("创建版本库目录失败: " + os_error_text(ec));

  const auto source_name = paths::file_name(source);
  const auto ext = source_name ? paths::extension_of_name(*source_name) : std::nullopt;
  // The extension is taken from the source's name, not its content; a source without one is
  // archived as "png".
  const std::string extension = ext && !ext->empty() ? *ext : "png";
  const std::string component = version_name_component(asset);
  const auto highest = highest_version(folder, component);
  // A version file numbered 4294967295 leaves no next number; wrapping to 0 would overwrite v00 on every archive.
  if (highest == UINT32_MAX)
    return fail("归档到版本库失败: no version number left after " + std::to_string(UINT32_MAX));
  // Gaps are not filled: with versions 1, 2 and 5 the next is 6. A folder without versions starts
  // at 1, giving a name that ends in "_v01".
  const std::uint32_t number = highest ? *highest + 1 : 1;
  const std::string name = version_file_name(component, number, extension);
  const fs::path target = folder / name;
  // The number was read from the listing a moment ago. If another archive has taken the name
  // since, the copy fails on the existing file and leaves that version as it is.
  if (auto st = copy_keeping_time(source, target); !st) return fail("归档到版本库失败: " + st.error());
  // The time is read from the copy, which normally carries the source's last-write time, so
  // `createdAt` tells when the image was written and not when it was archived.
  return to_json(ImageVersion{number, paths::path_to_text(target), name, modified_millis(target)});
}

Result<json::Value> list_image_versions(Core& core, std::string task, std::string asset) {
  const fs::path folder = image_version_folder(core.db, core.settings.dirs, task, asset);
  // An asset that was never archived has no folder, which is an empty list and not an error. A
  // folder that exists but cannot be listed is reported below.
  if (!page_paths::for_reading(folder.native()) || !path_exists(folder)) return json::Value::array();
  auto entries = files::list_dir(folder);
  if (!entries) return fail("读取版本库目录失败: " + entries.error());
  const std::string component = version_name_component(asset);
  std::vector<ImageVersion> versions;
  for (const auto& entry : *entries) {
    if (auto v = version_of_entry(entry, component)) versions.push_back(std::move(*v));
  }
  sorting::sort_image_versions(versions);
  return as_array(versions);
}

Result<json::Value> activate_image_version(Core& core, std::string archived_path, std::string output_path) {
  const std::string archived(text::trim(archived_path));
  if (archived.empty()) return fail("版本文件路径为空");
  if (!page_paths::for_reading(archived) || !files::is_regular_file(archived)) {
    return fail("版本文件不存在：" + archived);
  }
  const std::string output(text::trim(output_path));
  if (output.empty()) return fail("输出路径为空");
  if (auto checked = page_paths::for_writing(output); !checked) {
    return fail("输出" + std::string(page_paths::reason(checked.error())));
  }
  const auto parent = paths::parent_of(output);
  if (!parent) return fail("输出路径没有父目录");
  // An empty parent means the output is a bare file name, so there is no folder to create.
  if (!parent->empty()) {
    std::error_code ec;
    fs::create_directories(*parent, ec);
    if (ec) return fail("创建输出目录失败: " + os_error_text(ec));
  }
  const auto name = paths::file_name(output);
  const std::string stem = name ? paths::stem_of_name(*name) : std::string();
  if (stem.empty()) return fail("输出路径缺少文件名");
  // `name` is known to be set here: without it the stem would be empty and the call would have
  // returned.
  const auto ext = paths::extension_of_name(*name);
  // The saver is given the extension with its dot, unlike archiving, where `version_file_name`
  // adds the dot.
  const std::string extension = ext && !ext->empty() ? "." + *ext : ".png";
  auto bytes = files::read_file_bytes(archived, imaging::kDecodeLimitBytes);
  if (!bytes) return fail("读取版本文件失败: " + bytes.error());
  auto written = core.saver.save(*parent, stem, extension, *bytes);
  if (!written) return fail(std::move(written.error()));
  // The page gets the path the saver reports, which need not be spelled like the one it passed in.
  return json::Value(paths::path_to_text(*written));
}

Result<json::Value> find_image_versions_by_output(Core& core, std::string output_path,
                                                  std::optional<std::string> asset) {
  // No file name holds a NUL, so no version can match one.
  if (!page_paths::for_reading(output_path)) return json::Value::array();
  const auto name = paths::file_name(std::string(text::trim(output_path)));
  const std::string stem = name ? paths::stem_of_name(*name) : std::string();
  if (stem.empty()) return fail("输出路径缺少文件名");
  // Versions are named after their asset, so the output's stem is tried as an asset name, and the
  // given asset too when it differs. Equal names are searched once, which spares a second walk of
  // the whole root.
  std::vector<std::string> components{version_name_component(stem)};
  if (asset) {
    std::string second = version_name_component(*asset);
    if (second != components.front()) components.push_back(std::move(second));
  }
  const fs::path root = image_version_root(core.db, core.settings.dirs);
  if (!path_exists(root)) return json::Value::array();
  std::vector<ImageVersion> found;
  for (const auto& component : components) {
    // One unreadable folder fails the whole search, so the page never takes a partial result for a
    // complete one.
    if (auto st = walk_image_versions(root, component, found); !st) return fail(std::move(st.error()));
  }
  std::unordered_set<std::string> seen;
  std::vector<ImageVersion> unique;
  for (auto& v : found) {
    // The first record of each path is kept. `insert` has copied the path into the set before the
    // record is moved on.
    if (seen.insert(v.archived_path).second) unique.push_back(std::move(v));
  }
  sorting::sort_found_image_versions(unique);
  return as_array(unique);
}

}  // namespace marlix::image_versions
