/*
 * Decides by whole path components whether a file lies below a folder. Both public tests split
 * their two texts with components and compare them in strictly_below; they differ only in what the
 * caller passes, raw text for one and resolved_path output for the other.
 */
#include "staging/containment.hpp"

#include <cstdlib>
#include <memory>
#include <vector>

namespace marlix::staging {
namespace {

// Components as the system reads them: repeated separators and inner "." are not components.
std::vector<std::string_view> components(std::string_view s) {
  std::vector<std::string_view> out;
  if (!s.empty() && s.front() == '/') out.push_back("/");
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == '/') ++i;
    if (i >= s.size()) break;
    std::size_t j = s.find('/', i);
    if (j == std::string_view::npos) j = s.size();
    const std::string_view part = s.substr(i, j - i);
    // A leading "." is kept: "./a" gives "." and "a", while "/x/./a" gives "/", "x" and "a".
    if (part != "." || out.empty()) out.push_back(part);
    i = j;
  }
  return out;
}

// Equal paths are refused, and parts are compared whole: /stage/10/f is not below /stage/1. A ".."
// after the folder, as in /stage/1/../f, would climb out again.
bool strictly_below(const std::vector<std::string_view>& path, const std::vector<std::string_view>& folder) {
  if (folder.empty() || path.size() <= folder.size()) return false;
  for (std::size_t i = 0; i < folder.size(); ++i) {
    if (path[i] != folder[i]) return false;
  }
  for (std::size_t i = folder.size(); i < path.size(); ++i) {
    if (path[i] == ".." || path[i] == ".") return false;
  }
  return true;
}

}  // namespace

bool lies_inside_as_written(std::string_view path, std::string_view folder) {
  return strictly_below(components(path), components(folder));
}

std::optional<std::string> resolved_path(const std::filesystem::path& path) {
  // realpath allocates the result when given a null buffer, so it has to be released with free.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

bool lies_inside_resolved(std::string_view resolved_path_text, std::string_view resolved_folder_text) {
  return strictly_below(components(resolved_path_text), components(resolved_folder_text));
}

}  // namespace marlix::staging
