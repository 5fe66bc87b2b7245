/*
 * Works on paths as text, without touching the file system. The functions for file names, parents
 * and ordering share components(), which ignores repeated and trailing slashes; names pass through
 * lossy_utf8 before they are returned as text.
 */
#include "support/paths.hpp"

#include <vector>

#include "support/text.hpp"

namespace marlix::paths {
namespace {

// The numeric order matters: compare_paths sorts differing kinds by it, so absolute paths come
// before relative ones.
enum class Kind { Root = 0, CurDir = 1, ParentDir = 2, Name = 3 };

struct Component {
  Kind kind;
  std::string_view name;  // the component's own text (also for the root, "." and "..")
};

// "/a//b/./c/" gives the root, "a", "b" and "c"; ".." is kept, not resolved. The names are views
// into `s`, which must outlive the result.
std::vector<Component> components(std::string_view s) {
  std::vector<Component> out;
  std::size_t i = 0;
  if (!s.empty() && s[0] == '/') {
    out.push_back({Kind::Root, s.substr(0, 1)});
    while (i < s.size() && s[i] == '/') ++i;
  }
  bool first = true;
  while (i < s.size()) {
    std::size_t j = s.find('/', i);
    if (j == std::string_view::npos) j = s.size();
    const std::string_view part = s.substr(i, j - i);
    if (part == ".") {
      // Only a leading "." counts: "./a" keeps it, "/./a" and "a/./b" do not.
      if (first && out.empty()) out.push_back({Kind::CurDir, part});
    } else if (part == "..") {
      out.push_back({Kind::ParentDir, part});
    } else {
      out.push_back({Kind::Name, part});
    }
    first = false;
    i = j;
    while (i < s.size() && s[i] == '/') ++i;
  }
  return out;
}

}  // namespace

std::string path_to_text(const fs::path& p) {
  return text::lossy_utf8(p.native());
}

// "a/b/" gives "b", where std::filesystem's filename() would be empty. The root, "." and a path
// ending in ".." have no name.
std::optional<std::string> file_name(const fs::path& p) {
  const auto parts = components(p.native());
  if (parts.empty()) return std::nullopt;
  const Component& last = parts.back();
  if (last.kind != Kind::Name) return std::nullopt;
  return text::lossy_utf8(last.name);
}

std::string file_name_or(const fs::path& p, std::string_view fallback) {
  auto name = file_name(p);
  if (!name || text::is_blank(*name)) return std::string(fallback);
  return *name;
}

std::string file_name_of_text_or(std::string_view t, std::string_view fallback) {
  return file_name_or(fs::path(std::string(t)), fallback);
}

std::string stem_of_name(std::string_view name) {
  const auto dot = name.rfind('.');
  // A dot in first place belongs to the name, so ".png" is all stem, while "a.tar.gz" gives
  // "a.tar".
  if (dot == std::string_view::npos || dot == 0) return std::string(name);
  return std::string(name.substr(0, dot));
}

std::optional<std::string> extension_of_name(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  // A name ending in a dot has an empty extension, which is not the same as none.
  return std::string(name.substr(dot + 1));
}

std::string file_stem_or(const std::optional<fs::path>& p, std::string_view fallback) {
  if (!p) return std::string(fallback);
  auto name = file_name(*p);
  if (!name) return std::string(fallback);
  std::string stem = stem_of_name(*name);
  if (text::is_blank(stem)) return std::string(fallback);
  return stem;
}

fs::path join_path_text(const fs::path& folder, std::string_view t) {
  // With operator/, an absolute `t` replaces the folder instead of being joined to it.
  return folder / fs::path(std::string(t));
}

void push_path_text(fs::path& p, std::string_view t) {
  p /= fs::path(std::string(t));
}

std::optional<std::string> file_name_from_url(std::string_view url) {
  // The query and fragment go first, so a slash inside them is not taken for a path separator:
  // "/x/a.png?w=/2" gives "a.png". Text ending in a slash gives nullopt.
  const auto cut = url.find_first_of("?#");
  std::string_view rest = url.substr(0, cut);
  const auto slash = rest.rfind('/');
  if (slash != std::string_view::npos) rest = rest.substr(slash + 1);
  const std::string_view trimmed = text::trim(rest);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Comparing by component puts "a/b" before "a.b", although "/" sorts after "." as a byte. "a//b"
// and "a/b" are equal, and a path that is the beginning of another comes first.
int compare_paths(const fs::path& a, const fs::path& b) {
  const auto ca = components(a.native());
  const auto cb = components(b.native());
  const std::size_t n = std::min(ca.size(), cb.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (ca[i].kind != cb[i].kind) return static_cast<int>(ca[i].kind) < static_cast<int>(cb[i].kind) ? -1 : 1;
    if (ca[i].kind == Kind::Name) {
      const int c = ca[i].name.compare(cb[i].name);  // char_traits<char> compares as unsigned bytes
      if (c != 0) return c < 0 ? -1 : 1;
    }
  }
  if (ca.size() == cb.size()) return 0;
  return ca.size() < cb.size() ? -1 : 1;
}

std::optional<fs::path> parent_of(const fs::path& p) {
  const std::string& s = p.native();
  const auto parts = components(s);
  if (parts.empty() || parts.back().kind == Kind::Root) return std::nullopt;
  // A lone relative part has the empty path as its parent, whereas the root and the empty path
  // have none.
  if (parts.size() == 1) return fs::path();
  const Component& before = parts[parts.size() - 2];
  // The view points into `s`, so the pointer difference is its offset. For "/a/b/" the part before
  // the last is "a" at offset 1, the end is 2 and the parent is "/a".
  const std::size_t end = static_cast<std::size_t>(before.name.data() - s.data()) + before.name.size();
  return fs::path(s.substr(0, end));
}

bool is_root_or_empty(const fs::path& p) {
  const auto parts = components(p.native());
  return parts.empty() || (parts.size() == 1 && parts[0].kind == Kind::Root);
}

}  // namespace marlix::paths
