#pragma once
// Media types of local files by extension, looked up without regard to ASCII case: the common table web servers
// publish (every image type of it, camera raw formats included) and the usual document, audio and video rows.
// Anything else, a name without an extension and an extension that is not valid UTF-8 are
// "application/octet-stream". Uploads send it as the content type; previews take "image/…" as "an image file".
#include <filesystem>
#include <string>
#include <string_view>

namespace marlix::media_types {

inline constexpr std::string_view kOctetStream = "application/octet-stream";

std::string for_extension(std::string_view extension);  // without the dot
// By the extension of the path's file name ("a.tar.gz" → "gz"; ".png" has none).
std::string for_path(const std::filesystem::path& path);

bool is_image_type(std::string_view media_type);  // begins with "image/"

}  // namespace marlix::media_types
