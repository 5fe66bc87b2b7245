#include "shell/common/page_files.hpp"

#include "support/text.hpp"

namespace marlix::shell {

std::optional<std::string> resolve_page_file(std::string_view request_path,
                                             const std::function<bool(const std::string&)>& exists) {
  std::string path(request_path.substr(0, request_path.find_first_of("?#")));
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  // The page files are a flat set of keys; a ".." segment can only come from a crafted request, so it names none
  // of them and the request falls through to the page document.
  const bool traversal = path.find("/../") != std::string::npos || path.ends_with("/..");
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const std::string dir_index = (trimmed == "/" ? std::string() : trimmed) + "/index.html";
  for (const std::string& candidate : {path, path + ".html", dir_index, std::string("/index.html")}) {
    if (traversal && candidate != "/index.html") continue;
    if (candidate != "/" && exists(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string page_content_type(std::string_view file_path) {
  const auto dot = file_path.rfind('.');
  const std::string ext = dot == std::string_view::npos ? "" : text::ascii_lower(file_path.substr(dot + 1));
  struct Entry {
    const char* ext;
    const char* type;
  };
  static constexpr Entry kTypes[] = {
      {"html", "text/html"},          {"htm", "text/html"},          {"js", "text/javascript"},
      {"mjs", "text/javascript"},     {"css", "text/css"},           {"json", "application/json"},
      {"map", "application/json"},    {"svg", "image/svg+xml"},      {"png", "image/png"},
      {"jpg", "image/jpeg"},          {"jpeg", "image/jpeg"},        {"webp", "image/webp"},
      {"gif", "image/gif"},           {"ico", "image/x-icon"},       {"woff", "font/woff"},
      {"woff2", "font/woff2"},        {"ttf", "font/ttf"},           {"otf", "font/otf"},
      {"txt", "text/plain"},          {"wasm", "application/wasm"},  {"mp4", "video/mp4"},
      {"webm", "video/webm"},
  };
  for (const auto& e : kTypes) {
    if (ext == e.ext) return e.type;
  }
  return "application/octet-stream";
}

}  // namespace marlix::shell
