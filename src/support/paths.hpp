#pragma once
// Path helpers with the system's file-name rules: trailing separators and trailing "." components are ignored,
// a root or a ".." has no file name, and every path converts to text lossily (invalid UTF-8 becomes U+FFFD).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace marlix::paths {

namespace fs = std::filesystem;

std::string path_to_text(const fs::path& p);
inline std::string os_text_to_text(std::string_view os_text);

std::optional<std::string> file_name(const fs::path& p);  // lossy text of the last component
std::string file_name_or(const fs::path& p, std::string_view fallback);
std::string file_name_of_text_or(std::string_view text, std::string_view fallback);
std::string file_stem_or(const std::optional<fs::path>& p, std::string_view fallback);
std::string stem_of_name(std::string_view name);  // "a.tar.gz" -> "a.tar", ".env" -> ".env"
// The extension after the last ".", without the dot; none when the only "." is the first character.
std::optional<std::string> extension_of_name(std::string_view name);

fs::path join_path_text(const fs::path& folder, std::string_view text);
void push_path_text(fs::path& p, std::string_view text);

// The last "/"-segment of an address before "?" or "#", trimmed; absent when empty.
std::optional<std::string> file_name_from_url(std::string_view url);

// Component order: root < "." (only leading) < ".." < names; names by bytes. Repeated and trailing separators and
// inner "." components are not components.
int compare_paths(const fs::path& a, const fs::path& b);
inline bool path_less(const fs::path& a, const fs::path& b) {
  return compare_paths(a, b) < 0;
}

// The path without its last component, as the system's path rules read it ("/a/b/" → "/a", "a.png" → the empty
// path, i.e. the current folder); none for a root or the empty path.
std::optional<fs::path> parent_of(const fs::path& p);

// True when `p` is a root (or empty) and therefore has no parent.
bool is_root_or_empty(const fs::path& p);

}  // namespace marlix::paths

#include "support/text.hpp"

inline std::string marlix::paths::os_text_to_text(std::string_view os_text) {
  return text::lossy_utf8(os_text);
}
