// The one signature reading under its four callers: the decoder, image identification, and the result names of the
// server and the direct route. The short and odd inputs pin where the callers' rules differ on purpose.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "backends/mod.hpp"
#include "generation_client/generate.hpp"
#include "imaging/identify.hpp"
#include "imaging/image.hpp"
#include "support/media_signature.hpp"

namespace marlix {
namespace {

using media_signature::Signature;

TEST(MediaSignature, EveryCallerReadsTheSameSignatures) {
  // Both routes fall back on the content type; "image/jpeg" makes that fallback visible as ".jpg".
  constexpr std::string_view kType = "image/jpeg";
  struct Case {
    std::string bytes;
    std::optional<Signature> signature;
    std::optional<imaging::Format> decodable;
    std::optional<imaging::ImageKind> kind;
    std::string server_ext, direct_ext;
  } cases[] = {
      {std::string("\x89PNG\r\n\x1a\n", 8), Signature::Png, imaging::Format::Png, imaging::ImageKind::Png, ".png",
       ".png"},
      {std::string("\x89PNG\r\n\x1a", 7), std::nullopt, std::nullopt, std::nullopt, ".jpg", ".jpg"},
      {std::string(" \x89PNG\r\n\x1a\n", 9), std::nullopt, std::nullopt, std::nullopt, ".jpg", ".jpg"},
      {"\xFF\xD8\xFF", Signature::Jpeg, imaging::Format::Jpeg, imaging::ImageKind::Jpeg, ".jpg", ".jpg"},
      {"\xFF\xD8", std::nullopt, std::nullopt, std::nullopt, ".jpg", ".jpg"},
      // A WebP header alone decodes as far as the sniff goes, but names no result file.
      {"RIFF0000WEBP", Signature::Webp, imaging::Format::Webp, imaging::ImageKind::Webp, ".jpg", ".jpg"},
      {"RIFF0000WEBPx", Signature::Webp, imaging::Format::Webp, imaging::ImageKind::Webp, ".webp", ".webp"},
      {"RIFF0000WEB", std::nullopt, std::nullopt, std::nullopt, ".jpg", ".jpg"},
      {"RIFF0000WAVEfmt", std::nullopt, std::nullopt, std::nullopt, ".jpg", ".jpg"},
      {"RIFFftypWEBPx", Signature::Webp, imaging::Format::Webp, imaging::ImageKind::Webp, ".webp", ".webp"},
      // ISO media: only the server route takes video, and takes every brand for it.
      {std::string("\0\0\0\x18"
                   "ftypisom0000",
                   16),
       Signature::IsoMedia, std::nullopt, std::nullopt, ".mp4", ".jpg"},
      {std::string("\0\0\0\x18"
                   "ftypavif0",
                   13),
       Signature::IsoMedia, std::nullopt, imaging::ImageKind::Avif, ".mp4", ".jpg"},
      {std::string("\0\0\0\x18"
                   "ftypheic",
                   12),
       Signature::IsoMedia, std::nullopt, imaging::ImageKind::Heif, ".jpg", ".jpg"},
      {std::string("\0\0\0\x18"
                   "ftyp",
                   8),
       Signature::IsoMedia, std::nullopt, std::nullopt, ".jpg", ".jpg"},
      {std::string("\0\0\0\x18"
                   "fty",
                   7),
       std::nullopt, std::nullopt, std::nullopt, ".jpg", ".jpg"},
      {"GIF89a-------", std::nullopt, std::nullopt, imaging::ImageKind::Gif, ".jpg", ".jpg"},
      {"", std::nullopt, std::nullopt, std::nullopt, ".jpg", ".jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    EXPECT_EQ(media_signature::sniff(c.bytes), c.signature);
    EXPECT_EQ(imaging::sniff_format(c.bytes), c.decodable);
    EXPECT_EQ(imaging::kind_from_signature(c.bytes), c.kind);
    EXPECT_EQ(result_file_extension(c.bytes, kType), c.server_ext);
    EXPECT_EQ(backends::direct_result_extension(c.bytes, false, kType), c.direct_ext);
  }
}

}  // namespace
}  // namespace marlix
