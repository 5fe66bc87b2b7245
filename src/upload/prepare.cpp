/*
 * Makes an image or mask ready for upload and writes the per-channel diagnostics. An image within
 * the size limit passes through untouched; a larger one is decoded, shrunk if a side is too long,
 * and encoded as JPEG at successive qualities until it fits. A mask is instead stretched to the
 * size of its target and stored as PNG, falling back to the image route when that cannot be done.
 * Processing failures are not reported to the caller: the original bytes are returned in their
 * place.
 */
#include "upload/prepare.hpp"

#include <map>

#include "imaging/image.hpp"
#include "json/builders.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"

namespace marlix::upload {
namespace {

PixelSize size_of(const imaging::Image& image) {
  return {static_cast<std::uint32_t>(image.width()), static_cast<std::uint32_t>(image.height())};
}

// The input as it came, with its size when it decodes in full.
PreparedUpload unchanged(std::string bytes, std::string_view file_name, std::string_view mime_type,
                         std::optional<PixelSize> dimensions) {
  PreparedUpload out;
  out.bytes = std::move(bytes);
  out.file_name = std::string(file_name);
  out.mime_type = std::string(mime_type);
  out.dimensions = dimensions;
  out.resized = false;
  return out;
}

std::optional<PixelSize> decoded_size(std::string_view bytes) {
  // The whole image is decoded just to learn its size, so a file with a readable header but
  // damaged pixels has no size here.
  auto image = imaging::decode(bytes);
  if (!image) return std::nullopt;
  return size_of(*image);
}

std::string stem_or(std::string_view file_name, std::string_view fallback) {
  return paths::file_stem_or(std::filesystem::path(std::string(file_name)), fallback);
}

}  // namespace

PreparedUpload prepare_upload_image(std::string bytes, std::string_view file_name, std::string_view mime_type,
                                    DiagnosticsSink& diagnostics) {
  // The limit itself still passes. Small files keep their format and name even when a side exceeds
  // the side limit.
  if (bytes.size() <= kUploadSizeLimit) {
    // Must come before the next line, which moves the bytes away.
    const auto dimensions = decoded_size(bytes);
    return unchanged(std::move(bytes), file_name, mime_type, dimensions);
  }
  auto decoded = imaging::decode(bytes);
  // An oversized file that does not decode is still handed on, with no size, leaving the decision
  // to the host.
  if (!decoded) return unchanged(std::move(bytes), file_name, mime_type, std::nullopt);
  const PixelSize original = size_of(*decoded);
  const PixelSize decoded_dimensions = original;

  imaging::Image pixels = std::move(*decoded);
  bool resized = false;
  if (pixels.width() > kUploadSideLimit || pixels.height() > kUploadSideLimit) {
    const auto [w, h] = imaging::fit_within(pixels.width(), pixels.height(), kUploadSideLimit);
    auto scaled = imaging::resize_to(pixels, w, h, imaging::Kernel::Lanczos3);
    // The bytes have only been read up to here, so the untouched original can still be returned,
    // and its size is already known.
    if (!scaled) return unchanged(std::move(bytes), file_name, mime_type, decoded_dimensions);
    pixels = std::move(*scaled);
    resized = true;
  }
  // JPEG carries no alpha channel, so the pixels are reduced to three channels once, before the
  // quality loop.
  auto rgb = imaging::to_rgb8(pixels);
  if (!rgb) return unchanged(std::move(bytes), file_name, mime_type, decoded_dimensions);
  const PixelSize upload_size = size_of(*rgb);
  // "photo.png" becomes "photo-compressed.jpg"; the new ending matches the new media type.
  const std::string name = stem_or(file_name, "upload") + "-compressed.jpg";

  std::string latest;
  for (const int quality : kJpegQualityLadder) {
    // Each attempt starts from the same pixels, so losses do not add up from one quality to the
    // next.
    auto encoded = imaging::encode_jpeg(*rgb, quality);
    if (!encoded) return unchanged(std::move(bytes), file_name, mime_type, decoded_dimensions);
    latest = std::move(*encoded);
    // The first quality that fits ends the loop and is the one reported. If none fits, the last
    // encoding is returned and no event is recorded.
    if (latest.size() <= kUploadSizeLimit) {
      diagnostics.record_event(
          "info", "upload_image_compressed", "large image compressed for upload",
          json::sorted_object({{"filename", json::Value(std::string(file_name))},
                               {"original_bytes", json::Value(static_cast<std::uint64_t>(bytes.size()))},
                               {"compressed_bytes", json::Value(static_cast<std::uint64_t>(latest.size()))},
                               {"quality", json::Value(quality)},
                               {"original_width", json::Value(original.width)},
                               {"original_height", json::Value(original.height)},
                               {"upload_width", json::Value(upload_size.width)},
                               {"upload_height", json::Value(upload_size.height)},
                               {"resized", json::Value(resized)}}));
      break;
    }
  }
  PreparedUpload out;
  out.bytes = std::move(latest);
  out.file_name = name;
  out.mime_type = "image/jpeg";
  // The size comes from the pixels actually encoded, not from the input.
  out.dimensions = upload_size;
  out.resized = resized;
  return out;
}

PreparedUpload prepare_upload_mask(std::string bytes, std::string_view file_name, std::string_view mime_type,
                                   std::optional<PixelSize> target, DiagnosticsSink& diagnostics) {
  // Moves the bytes out, so it may run only once and as the last step; each use below returns its
  // result directly.
  const auto as_image = [&] { return prepare_upload_image(std::move(bytes), file_name, mime_type, diagnostics); };
  // Without a target, or with a zero side, there is nothing to align to.
  if (!target || target->width == 0 || target->height == 0) return as_image();
  auto decoded = imaging::decode(bytes);
  if (!decoded) return as_image();
  // Nearest copies existing pixels instead of blending neighbours, so hard mask edges gain no
  // intermediate values. The aspect ratio is not kept: the mask takes exactly the target's width
  // and height.
  auto aligned = imaging::resize_to(*decoded, static_cast<int>(target->width), static_cast<int>(target->height),
                                    imaging::Kernel::Nearest);
  if (!aligned) return as_image();
  // Four channels keep the transparency, which PNG can store and the JPEG route would lose.
  auto rgba = imaging::to_rgba8(*aligned);
  if (!rgba) return as_image();
  auto png = imaging::encode_png(*rgba);
  if (!png) return as_image();
  PreparedUpload out;
  out.bytes = std::move(*png);
  out.file_name = stem_or(file_name, "mask") + "-aligned.png";
  out.mime_type = "image/png";
  out.dimensions = target;
  // Set even when the mask already had the target size, since its bytes were encoded anew.
  out.resized = true;
  return out;
}

namespace {

// Returns a map, not finished JSON, so that each caller can add its own key before the object is
// built.
std::map<std::string, json::Value> channel_details(std::string_view channel, const PreparedUpload& upload) {
  return {{"channel", json::Value(std::string(channel))},
          {"filename", json::Value(upload.file_name)},
          {"mime_type", json::Value(upload.mime_type)},
          {"bytes", json::Value(static_cast<std::uint64_t>(upload.bytes.size()))}};
}

}  // namespace

void log_upload_channel_failure(DiagnosticsSink& diagnostics, std::string_view channel, std::string_view error,
                                const PreparedUpload& upload) {
  auto details = channel_details(channel, upload);
  // Shortened to 500 characters for the log alone; the caller's failure text stays whole.
  details["error"] = text::take_chars(error, 500);
  diagnostics.record_event("warning", "upload_channel_failed", "upload channel failed",
                           json::sorted_object(std::move(details)));
}

void log_upload_channel_success(DiagnosticsSink& diagnostics, std::string_view channel, const PreparedUpload& upload) {
  auto details = channel_details(channel, upload);
  // An unknown size is logged as null, so the key is still there.
  details["dimensions"] = upload.dimensions ? json::sorted_object({{"height", json::Value(upload.dimensions->height)},
                                                                   {"width", json::Value(upload.dimensions->width)}})
                                            : json::Value();
  diagnostics.record_event("info", "upload_channel_success", "upload channel succeeded",
                           json::sorted_object(std::move(details)));
}

}  // namespace marlix::upload
