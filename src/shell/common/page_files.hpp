#pragma once
// How both hosts answer a request for a page file: the path itself, else with ".html", else with "/index.html",
// else "/index.html"; a path that could reach outside the page files names none. The content type follows the
// extension.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace marlix::shell {

// The request's path decoded once, as a key among the page files ("/assets/app.js"); none when, decoded, it holds a
// NUL, a backslash, a ".." component or an empty component (a "//" that would make the rest an absolute path).
std::optional<std::string> page_file_path(std::string_view request_path);

// `exists` tells whether a file of that exact key (starting with "/") is among the page files.
std::optional<std::string> resolve_page_file(std::string_view request_path,
                                             const std::function<bool(const std::string&)>& exists);

std::string page_content_type(std::string_view file_path);

}  // namespace marlix::shell
