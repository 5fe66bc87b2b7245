/*
 * Finds a media type by reducing a path to its file name, the name to its extension, and the
 * extension to a table entry. A step that finds nothing ends in the general binary type, so
 * callers get a usable value without error handling.
 */
#include "upload/mime_types.hpp"

#include <array>
#include <utility>

#include "support/paths.hpp"
#include "support/text.hpp"

namespace marlix::upload {
namespace {

// Keys must be lower case, because the lookup lowers only its input. Keep the count in step with
// the rows: a larger one would add empty pairs, and an empty extension would then match with an
// empty type.
constexpr std::array<std::pair<std::string_view, std::string_view>, 37> kTypes{{
    {"png", "image/png"},        {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},
    {"jpe", "image/jpeg"},       {"jfif", "image/jpeg"},      {"webp", "image/webp"},
    {"gif", "image/gif"},        {"bmp", "image/bmp"},        {"tif", "image/tiff"},
    {"tiff", "image/tiff"},      {"heic", "image/heic"},      {"heif", "image/heif"},
    {"avif", "image/avif"},      {"ico", "image/x-icon"},     {"svg", "image/svg+xml"},
    {"mp4", "video/mp4"},        {"m4v", "video/mp4"},        {"mov", "video/quicktime"},
    {"webm", "video/webm"},      {"mkv", "video/x-matroska"}, {"avi", "video/x-msvideo"},
    {"mp3", "audio/mpeg"},       {"wav", "audio/wav"},        {"ogg", "audio/ogg"},
    {"json", "application/json"}, {"jsonl", "application/jsonl"}, {"txt", "text/plain"},
    {"csv", "text/csv"},         {"html", "text/html"},       {"htm", "text/html"},
    {"css", "text/css"},         {"js", "text/javascript"},   {"pdf", "application/pdf"},
    {"zip", "application/zip"},  {"xml", "text/xml"},         {"psd", "image/vnd.adobe.photoshop"},
    {"jxl", "image/jxl"},
}};

}  // namespace

std::string mime_type_for_extension(std::string_view extension) {
  if (!text::is_valid_utf8(extension)) return "application/octet-stream";
  const std::string lower = text::ascii_lower(extension);
  for (const auto& [ext, type] : kTypes) {
    if (ext == lower) return std::string(type);
  }
  return "application/octet-stream";
}

std::string mime_type_for_path(const std::filesystem::path& path) {
  const auto name = paths::file_name(path);
  if (!name) return "application/octet-stream";
  // "a.PNG" gives "PNG" and ends as image/png, while ".png" has no extension and gets the general
  // type.
  const auto ext = paths::extension_of_name(*name);
  if (!ext) return "application/octet-stream";
  return mime_type_for_extension(*ext);
}

}  // namespace marlix::upload
