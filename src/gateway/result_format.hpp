#pragma once
// What a result's content type says about its file extension; both routes name their result files by it when the
// bytes do not tell.
#include <optional>
#include <string>
#include <string_view>

namespace marlix {

// ".png", ".jpg", ".webp" or ".mp4" for a content type that contains a known media type; none otherwise.
std::optional<std::string> extension_from_content_type(std::string_view content_type);

}  // namespace marlix
