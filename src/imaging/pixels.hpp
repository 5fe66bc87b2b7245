#pragma once
// Previews on plain 8-bit RGB buffers: header sizes read from an open file, decoding straight into RGB, the
// box-sampled fit into a square, and JPEG encoding of the result.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "imaging/image.hpp"
#include "support/result.hpp"

namespace marlix::imaging {

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

struct PixelBufferFree {
  void operator()(std::uint8_t* p) const;
};

// Rows top to bottom, three bytes (R, G, B) per pixel, no padding.
struct RgbPixels {
  int width = 0;
  int height = 0;
  std::unique_ptr<std::uint8_t, PixelBufferFree> data;
  std::size_t byte_size() const { return static_cast<std::size_t>(width) * height * 3; }
};

// The width and height from the header of the image in the open file `fd` (read from offset 0; the descriptor
// stays open and owned by the caller). No pixel is decoded.
Result<Size> read_size(int fd, Format format);

// The size that fits `width` × `height` into box × box: factor min(box / W, box / H) (it may exceed 1, so small
// images grow), each side rounded half away from zero and at least 1.
Size fit_into_box(int width, int height, int box);

// The JPEG decode factor (1, 2, 4 or 8) for an image of `full` size that is to be fitted to `target`: the largest
// whose decoded sides, floor(side / factor), still reach the target's, so never more than either side allows.
int jpeg_shrink_for(Size full, Size target);

struct DecodedRgb {
  Size original;  // the size the header gives
  RgbPixels pixels;
};

// Every pixel, converted to 8-bit RGB (alpha dropped without blending, grey copied into three channels, 16-bit
// samples scaled), refused before any pixel is decoded when the full-size header asks for more than `limit`
// bytes. Damaged and truncated data fail. The format comes from the signature alone.
//
// With `fit_box`, a JPEG larger than its fit into that box is decoded at the smallest of 1/2, 1/4 or 1/8 scale by
// libjpeg's scaled inverse DCT (at 1/8 each decoded pixel is the mean of an 8 × 8 block) that still covers the
// fitted size on both sides (`jpeg_shrink_for`), so that the box fit that follows only shrinks. The original size
// is reported either way.
Result<DecodedRgb> decode_rgb8(std::string_view bytes, std::uint64_t limit = kDecodeLimitBytes,
                               std::optional<int> fit_box = std::nullopt);

// `decode_rgb8` of the image in the open file `fd` (read from offset 0; the descriptor stays open and owned by the
// caller), read as the decoder goes instead of first into memory.
Result<DecodedRgb> decode_rgb8_file(int fd, std::uint64_t limit = kDecodeLimitBytes,
                                    std::optional<int> fit_box = std::nullopt);

// `decode_rgb8_file(fd, limit, box)` fitted into box × box (`fit_into_box` of the original size) by `box_resample`:
// the same pixels and failures. The JPEGs libjpeg makes RGB itself are decoded by libjpeg directly, and the fit is
// made on a second thread from each strip of rows as the decode finishes it.
Result<DecodedRgb> decode_fitted_rgb8_file(int fd, std::uint64_t limit, int box);

// Each output pixel is the area-weighted average of the source pixels it covers; along a side that grows,
// neighbouring source pixels are mixed by the fractional position.
RgbPixels box_resample(const RgbPixels& in, int width, int height);

// Baseline JPEG, three components at 1 × 1 sampling, libjpeg's standard tables scaled by `quality`.
Result<std::string> encode_jpeg(const RgbPixels& rgb, int quality);

}  // namespace marlix::imaging
