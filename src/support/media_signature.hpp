#pragma once
// What a file's first bytes say it holds. The one reading of media signatures: the image decoder, the image
// identification and both generation routes' result names all start from it, so they cannot disagree on a format.
#include <cstddef>
#include <optional>
#include <string_view>

namespace marlix::media_signature {

enum class Signature {
  Png,       // 89 50 4E 47 0D 0A 1A 0A
  Jpeg,      // FF D8 FF
  Webp,      // "RIFF", a 4-byte size, "WEBP"
  IsoMedia,  // a 4-byte box size, "ftyp" (MP4, MOV, AVIF, HEIF…; the major brand follows at 8)
};

// The bytes that hold every signature above whole, the major brand of an ISO media file included.
inline constexpr std::size_t kHeaderBytes = 12;

std::optional<Signature> sniff(std::string_view first_bytes);

}  // namespace marlix::media_signature
