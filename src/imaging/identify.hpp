#pragma once
// What kind of image a file holds, from its first bytes or, failing that, from its extension. Many kinds are
// recognised so that a failure can name what was found; only PNG, JPEG and WebP can be decoded.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "imaging/image.hpp"

namespace marlix::imaging {

enum class ImageKind {
  Png,
  Jpeg,
  Webp,
  Gif,
  Bmp,
  Tiff,
  Ico,
  Avif,
  Heif,
  Psd,
  JpegXl,
  Qoi,
  Hdr,
  OpenExr,
  Dds,
  Pnm,
  Tga
};

// Bytes needed to tell every signature apart.
inline constexpr std::size_t kSignatureBytes = 16;

std::optional<ImageKind> kind_from_signature(std::string_view first_bytes);
std::optional<ImageKind> kind_from_extension(std::string_view extension);  // without the dot, any case
std::string_view kind_name(ImageKind kind);                                // "PNG", "GIF", …

// The decodable format of a kind, or none.
std::optional<Format> decodable_format(ImageKind kind);

// "the GIF image format is not supported"; "the image format could not be determined" for no kind.
std::string unsupported_kind_text(std::optional<ImageKind> kind);

}  // namespace marlix::imaging
