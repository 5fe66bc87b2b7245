#pragma once
// What a result's bytes and content type say about its file extension; both routes name their result files by it.
#include <optional>
#include <string>
#include <string_view>

namespace marlix {

// ".png", ".jpg", ".webp" or ".mp4" for a content type that contains a known media type; none otherwise.
std::optional<std::string> extension_from_content_type(std::string_view content_type);

// ".jpg", ".png", ".webp" and, where the route takes video, ".mp4" for any ISO media file, from the signature. A WebP
// or ISO media file counts only with bytes past its 12-byte header: one that ends there holds no picture, and its
// content type names it better.
std::optional<std::string> extension_from_result_bytes(std::string_view bytes, bool video);

// How a route names its result files.
struct ResultNaming {
  bool video = false;  // an ISO media signature names an ".mp4"
  // The extension of bytes no signature names, before the content type is asked; none: the content type decides.
  std::optional<std::string_view> unsigned_bytes;
};

// From the bytes, else `unsigned_bytes`, else the content type, else ".png".
std::string result_extension(std::string_view bytes, std::string_view content_type, const ResultNaming& naming);

}  // namespace marlix
