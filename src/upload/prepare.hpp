#pragma once
// Images on their way to an outside store: large ones re-encoded to fit, masks aligned to the main image's size.
// Neither routine fails: a decode or encode failure falls back to a less processed form of the input.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "diagnostics/sink.hpp"

namespace marlix::upload {

inline constexpr std::size_t kUploadSizeLimit = 8'388'608;
inline constexpr int kUploadSideLimit = 4096;
inline constexpr int kJpegQualityLadder[] = {88, 82, 76, 70, 64};

struct PixelSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PixelSize&) const = default;
};

struct PreparedUpload {
  std::string bytes;
  std::string file_name;
  std::string mime_type;
  std::optional<PixelSize> dimensions;  // absent when the bytes do not decode as an image
  bool resized = false;
};

// Up to 8 MiB: unchanged. Larger and decodable: fitted into 4096 × 4096 (Lanczos3, only when a side exceeds it),
// 8-bit RGB, JPEG at the first quality of the ladder that fits 8 MiB, "{stem}-compressed.jpg". Writes
// "upload_image_compressed" when a quality fitted. Blocking (decodes and encodes in memory).
PreparedUpload prepare_upload_image(std::string bytes, std::string_view file_name, std::string_view mime_type,
                                    DiagnosticsSink& diagnostics);

// With a target: nearest-neighbour to exactly that size, RGBA PNG "{stem}-aligned.png". Without one, or when the
// mask cannot be decoded or encoded: as `prepare_upload_image`.
PreparedUpload prepare_upload_mask(std::string bytes, std::string_view file_name, std::string_view mime_type,
                                   std::optional<PixelSize> target, DiagnosticsSink& diagnostics);

void log_upload_channel_failure(DiagnosticsSink& diagnostics, std::string_view channel, std::string_view error,
                                const PreparedUpload& upload);
void log_upload_channel_success(DiagnosticsSink& diagnostics, std::string_view channel, const PreparedUpload& upload);

}  // namespace marlix::upload
