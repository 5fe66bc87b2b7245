#pragma once
// Media types of local files by extension (case ignored); "application/octet-stream" for anything unknown.
#include <filesystem>
#include <string>
#include <string_view>

namespace marlix::upload {

std::string mime_type_for_extension(std::string_view extension);  // without the dot
std::string mime_type_for_path(const std::filesystem::path& path);

}  // namespace marlix::upload
