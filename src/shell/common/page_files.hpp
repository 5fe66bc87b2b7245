#pragma once
// How both hosts answer a request for a page file: the path itself, else with ".html", else with "/index.html",
// else "/index.html"; the content type follows the extension.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace marlix::shell {

// `exists` tells whether a file of that exact key (starting with "/") is among the page files.
std::optional<std::string> resolve_page_file(std::string_view request_path,
                                             const std::function<bool(const std::string&)>& exists);

std::string page_content_type(std::string_view file_path);

}  // namespace marlix::shell
