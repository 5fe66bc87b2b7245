/*
 * Chooses the file extension for a result. The leading bytes decide first, then the caller's fixed
 * extension for unrecognised bytes, then the declared content type, and ".png" when nothing
 * matches.
 */
#include "gateway/result_format.hpp"

#include <array>
#include <utility>

#include "support/media_signature.hpp"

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
  // A substring search, so "image/png; charset=binary" still gives ".png" and the bare "mp4" entry
  // also catches "application/mp4". Case matters.
  for (const auto& [needle, ext] : kTable) {
    if (content_type.find(needle) != std::string_view::npos) return std::string(ext);
  }
  return std::nullopt;
}

std::optional<std::string> extension_from_result_bytes(std::string_view bytes, bool video) {
  using media_signature::Signature;
  const auto signature = media_signature::sniff(bytes);
  if (!signature) return std::nullopt;
  const bool past_header = bytes.size() > media_signature::kHeaderBytes;
  switch (*signature) {
    case Signature::Jpeg: return ".jpg";
    case Signature::Png: return ".png";
    case Signature::Webp: return past_header ? std::optional<std::string>(".webp") : std::nullopt;
    // ISO media counts only when a video is expected; otherwise the choice passes on as if no
    // signature had been found.
    case Signature::IsoMedia: return video && past_header ? std::optional<std::string>(".mp4") : std::nullopt;
  }
  return std::nullopt;
}

std::string result_extension(std::string_view bytes, std::string_view content_type, const ResultNaming& naming) {
  if (auto by_bytes = extension_from_result_bytes(bytes, naming.video)) return *by_bytes;
  // When this is set, the content type is never consulted.
  if (naming.unsigned_bytes) return std::string(*naming.unsigned_bytes);
  return extension_from_content_type(content_type).value_or(".png");
}

}  // namespace marlix
