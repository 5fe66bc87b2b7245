#include "lib/file_pickers.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "support/files.hpp"
#include "support/os_error.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"

namespace marlix::lib {

bool has_image_extension(std::string_view file_name) {
  const auto ext = paths::extension_of_name(file_name);
  if (!ext) return false;
  const std::string lower = text::ascii_lower(*ext);
  return lower == "jpg" || lower == "png" || lower == "jpeg" || lower == "webp";
}

Result<json::Value> count_images(Core&, std::string dir) {
  struct stat st {};
  if (dir.empty() || ::stat(dir.c_str(), &st) != 0) return fail("目录不存在: " + dir);
  auto entries = files::list_dir(dir);
  if (!entries) return fail("读取目录失败: " + entries.error());
  std::int64_t count = 0;
  for (const auto& entry : *entries) {
    std::error_code ec;
    if (!entry.is_regular_file(ec) || ec) continue;  // follows links; a dangling link is not a file
    if (has_image_extension(paths::path_to_text(entry.path().filename()))) ++count;
  }
  return json::Value(count);
}

}  // namespace marlix::lib
