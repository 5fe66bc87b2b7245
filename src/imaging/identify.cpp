/*
 * Names the kind of an image by trying known byte signatures in a fixed order, or by looking its
 * extension up in a table. A kind found either way can go to decodable_format, which narrows it to
 * what decode can open, or to unsupported_kind_text, which words the failure. The functions share
 * no state and may be called in any order.
 */
#include "imaging/identify.hpp"

#include <array>
#include <utility>

#include "support/media_signature.hpp"
#include "support/text.hpp"

namespace marlix::imaging {
namespace {

// substr stops at the end of `b`, so input shorter than the prefix compares unequal: "B" does not
// start with "BM".
bool starts(std::string_view b, std::string_view prefix) {
  return b.substr(0, prefix.size()) == prefix;
}

std::optional<ImageKind> iso_media_kind(std::string_view b) {
  // The major brand after the "ftyp" box tells the image kinds from video.
  if (media_signature::sniff(b) != media_signature::Signature::IsoMedia || b.size() < media_signature::kHeaderBytes) {
    return std::nullopt;
  }
  // The brand is bytes 8 to 11. substr throws when its start lies past the end, so the length test
  // has to come first.
  const std::string_view brand = b.substr(8, 4);
  if (brand == "avif" || brand == "avis") return ImageKind::Avif;
  for (std::string_view heif : {"heic", "heix", "hevc", "hevx", "heim", "heis", "mif1", "msf1"}) {
    if (brand == heif) return ImageKind::Heif;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ImageKind> kind_from_signature(std::string_view b) {
  if (const auto format = sniff_format(b)) {
    switch (*format) {
      case Format::Png: return ImageKind::Png;
      case Format::Jpeg: return ImageKind::Jpeg;
      case Format::Webp: return ImageKind::Webp;
    }
  }
  if (starts(b, "GIF87a") || starts(b, "GIF89a")) return ImageKind::Gif;
  if (starts(b, "BM")) return ImageKind::Bmp;
  // The explicit length keeps the NUL byte inside the signature; a bare literal would end at it,
  // and "II*" alone would match.
  if (starts(b, std::string_view("II*\0", 4)) || starts(b, std::string_view("MM\0*", 4))) return ImageKind::Tiff;
  if (auto iso = iso_media_kind(b)) return iso;
  if (starts(b, std::string_view("\0\0\1\0", 4))) return ImageKind::Ico;
  if (starts(b, "8BPS")) return ImageKind::Psd;
  if (starts(b, "\xFF\x0A") || starts(b, std::string_view("\0\0\0\x0CJXL \r\n\x87\n", 12))) return ImageKind::JpegXl;
  if (starts(b, "qoif")) return ImageKind::Qoi;
  if (starts(b, "#?RADIANCE") || starts(b, "#?RGBE")) return ImageKind::Hdr;
  if (starts(b, "\x76\x2F\x31\x01")) return ImageKind::OpenExr;
  if (starts(b, "DDS ")) return ImageKind::Dds;
  // "P" and a digit can open ordinary text, so white space must follow: "P6" and a space matches,
  // "P65" does not.
  if (b.size() >= 3 && b[0] == 'P' && b[1] >= '1' && b[1] <= '7' && text::is_white_space(static_cast<char32_t>(b[2]))) {
    return ImageKind::Pnm;
  }
  return std::nullopt;
}

std::optional<ImageKind> kind_from_extension(std::string_view extension) {
  // The size must equal the number of entries. A larger one would append pairs with empty text and
  // kind 0, and an empty extension would come back as Png. Tga is found through this table alone,
  // since kind_from_signature has no test for it.
  static constexpr std::array<std::pair<std::string_view, ImageKind>, 25> kByExtension{{
      {"png", ImageKind::Png},   {"jpg", ImageKind::Jpeg},  {"jpeg", ImageKind::Jpeg},   {"jpe", ImageKind::Jpeg},
      {"jfif", ImageKind::Jpeg}, {"webp", ImageKind::Webp}, {"gif", ImageKind::Gif},     {"bmp", ImageKind::Bmp},
      {"tif", ImageKind::Tiff},  {"tiff", ImageKind::Tiff}, {"ico", ImageKind::Ico},     {"avif", ImageKind::Avif},
      {"heic", ImageKind::Heif}, {"heif", ImageKind::Heif}, {"psd", ImageKind::Psd},     {"jxl", ImageKind::JpegXl},
      {"qoi", ImageKind::Qoi},   {"hdr", ImageKind::Hdr},   {"exr", ImageKind::OpenExr}, {"dds", ImageKind::Dds},
      {"pbm", ImageKind::Pnm},   {"pgm", ImageKind::Pnm},   {"ppm", ImageKind::Pnm},     {"pnm", ImageKind::Pnm},
      {"tga", ImageKind::Tga},
  }};
  const std::string lower = text::ascii_lower(extension);
  for (const auto& [ext, kind] : kByExtension) {
    if (ext == lower) return kind;
  }
  return std::nullopt;
}

std::string_view kind_name(ImageKind kind) {
  switch (kind) {
    case ImageKind::Png: return "PNG";
    case ImageKind::Jpeg: return "JPEG";
    case ImageKind::Webp: return "WebP";
    case ImageKind::Gif: return "GIF";
    case ImageKind::Bmp: return "BMP";
    case ImageKind::Tiff: return "TIFF";
    case ImageKind::Ico: return "ICO";
    case ImageKind::Avif: return "AVIF";
    case ImageKind::Heif: return "HEIF";
    case ImageKind::Psd: return "PSD";
    case ImageKind::JpegXl: return "JPEG XL";
    case ImageKind::Qoi: return "QOI";
    case ImageKind::Hdr: return "Radiance HDR";
    case ImageKind::OpenExr: return "OpenEXR";
    case ImageKind::Dds: return "DDS";
    case ImageKind::Pnm: return "PNM";
    case ImageKind::Tga: return "TGA";
  }
  return "unknown";
}

// A kind added to the enum counts as not decodable until it gets a case here.
std::optional<Format> decodable_format(ImageKind kind) {
  switch (kind) {
    case ImageKind::Png: return Format::Png;
    case ImageKind::Jpeg: return Format::Jpeg;
    case ImageKind::Webp: return Format::Webp;
    default: return std::nullopt;
  }
}

// The kind is not checked against decodable_format: passing Png yields "the PNG image format is
// not supported", so callers must have ruled that out.
std::string unsupported_kind_text(std::optional<ImageKind> kind) {
  if (!kind) return "the image format could not be determined";
  return "the " + std::string(kind_name(*kind)) + " image format is not supported";
}

}  // namespace marlix::imaging
