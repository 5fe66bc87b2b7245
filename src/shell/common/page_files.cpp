/*
 * Turns a request path into the key of a page file and a file name into its content type.
 * resolve_page_file lets page_file_path decode and check the path, then puts up to four candidates
 * to the caller's exists callback and returns the first it accepts. No file is opened here.
 */
#include "shell/common/page_files.hpp"

#include "support/percent_encoding.hpp"
#include "support/text.hpp"

namespace marlix::shell {

std::optional<std::string> page_file_path(std::string_view request_path) {
  // Cut before decoding, so an escaped question mark stays in the name: "/a%3Fb.js?v=1" gives
  // "/a?b.js".
  const std::string_view raw = request_path.substr(0, request_path.find_first_of("?#"));
  std::optional<std::string> decoded = text::percent_decoded(raw);
  if (!decoded) return std::nullopt;
  std::string& path = *decoded;
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  if (path.find('\0') != std::string::npos || path.find('\\') != std::string::npos) return std::nullopt;
  // Components between the leading "/" and an optional trailing "/": none may be empty (which would make the
  // rest absolute, "//etc/passwd") or "..".
  std::string_view inner = std::string_view(path).substr(1);
  if (inner.ends_with('/')) inner.remove_suffix(1);
  // The bare "/" has no components, and the loop would refuse it as an empty one.
  if (inner.empty()) return path;
  // Whole components are compared: "/a/../b" is refused at its second one, while "/a..b" passes.
  for (std::size_t start = 0;;) {
    const std::size_t slash = inner.find('/', start);
    const std::string_view part = inner.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part.empty() || part == "..") return std::nullopt;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return path;
}

std::optional<std::string> resolve_page_file(std::string_view request_path,
                                             const std::function<bool(const std::string&)>& exists) {
  const auto path = page_file_path(request_path);
  if (!path) return std::nullopt;
  std::string trimmed = *path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  // "/docs/" and "/docs" both give "/docs/index.html"; for "/" the base is emptied so that the key
  // does not start with two slashes.
  const std::string dir_index = (trimmed == "/" ? std::string() : trimmed) + "/index.html";
  for (const std::string& candidate : {*path, *path + ".html", dir_index, std::string("/index.html")}) {
    if (candidate != "/" && exists(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string page_content_type(std::string_view file_path) {
  const auto dot = file_path.rfind('.');
  // "/a/Logo.PNG" gives "png". A dot in a folder name, as in "/a.b/c", gives "b/c", which matches
  // no entry and falls to the default type.
  const std::string ext = dot == std::string_view::npos ? "" : text::ascii_lower(file_path.substr(dot + 1));
  struct Entry {
    const char* ext;
    const char* type;
  };
  static constexpr Entry kTypes[] = {
      {"html", "text/html"}, {"htm", "text/html"},         {"js", "text/javascript"},   {"mjs", "text/javascript"},
      {"css", "text/css"},   {"json", "application/json"}, {"map", "application/json"}, {"svg", "image/svg+xml"},
      {"png", "image/png"},  {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},      {"webp", "image/webp"},
      {"gif", "image/gif"},  {"ico", "image/x-icon"},      {"woff", "font/woff"},       {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},   {"otf", "font/otf"},          {"txt", "text/plain"},       {"wasm", "application/wasm"},
      {"mp4", "video/mp4"},  {"webm", "video/webm"},
  };
  for (const auto& e : kTypes) {
    if (ext == e.ext) return e.type;
  }
  return "application/octet-stream";
}

}  // namespace marlix::shell
