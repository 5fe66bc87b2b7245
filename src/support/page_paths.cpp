/*
 * Turns text into a path or a reason for refusing it. for_writing runs for_reading first, so text
 * that is both relative and holds a NUL is refused for the NUL.
 */
#include "support/page_paths.hpp"

namespace marlix::page_paths {

tl::expected<std::filesystem::path, Refusal> for_reading(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return tl::unexpected(Refusal::Nul);
  return std::filesystem::path(text);
}

tl::expected<std::filesystem::path, Refusal> for_writing(std::string_view text) {
  auto path = for_reading(text);
  if (path && !path->is_absolute()) return tl::unexpected(Refusal::NotAbsolute);
  return path;
}

std::string_view reason(Refusal r) {
  switch (r) {
    case Refusal::Nul: return "路径含有空字符";
    case Refusal::NotAbsolute: return "路径不是绝对路径";
  }
  return "路径无效";
}

}  // namespace marlix::page_paths
