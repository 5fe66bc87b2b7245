#include "gateway/result_format.hpp"

#include <array>
#include <utility>

namespace marlix {

std::optional<std::string> extension_from_content_type(std::string_view content_type) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kTable{{
      {"image/png", ".png"},
      {"image/jpeg", ".jpg"},
      {"image/jpg", ".jpg"},
      {"image/webp", ".webp"},
      {"video/mp4", ".mp4"},
      {"mp4", ".mp4"},
  }};
  for (const auto& [needle, ext] : kTable) {
    if (content_type.find(needle) != std::string_view::npos) return std::string(ext);
  }
  return std::nullopt;
}

}  // namespace marlix
