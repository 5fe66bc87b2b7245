/*
 * Compares leading bytes with fixed marks, testing the length first, so input too short for a mark
 * falls through, and empty input gives nullopt.
 */
#include "support/media_signature.hpp"

namespace marlix::media_signature {

std::optional<Signature> sniff(std::string_view b) {
  if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return Signature::Png;
  if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return Signature::Jpeg;
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return Signature::Webp;
  if (b.size() >= 8 && b.substr(4, 4) == "ftyp") return Signature::IsoMedia;
  return std::nullopt;
}

}  // namespace marlix::media_signature
