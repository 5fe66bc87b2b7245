#pragma once
// For the toolkit's own sources: a JPEG in an open file decoded straight through libjpeg, for the images whose
// pixels libjpeg gives as they are shown (8-bit YCbCr or grey, made RGB). libvips' loader hands libjpeg 4 KiB at a
// time, which keeps libjpeg's Huffman decoder off its fast path for much of each image (it wants a whole MCU's
// worst case in its buffer), and carries its region machinery and a second header read besides: a tenth of a
// thumbnail. The pixels and the failures are those of vips_jpegload with fail_on error (tests compare the two):
// libjpeg's default settings, a side decoded at 1/shrink keeps floor(side / shrink) pixels, data cut short fails,
// damage libjpeg only warns about does not.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "imaging/pixels.hpp"
#include "support/result.hpp"

namespace marlix::imaging::detail {

struct JpegDecompression;

class JpegRows {
 public:
  // The header of the JPEG in the open file `fd` (read from offset 0 with pread: the descriptor's offset is left
  // alone, and it stays the caller's, who keeps it open while this lives). Refused, before any pixel is decoded,
  // above `limit` bytes of full-size pixels; shrunk on load for `fit_box` as decode_rgb8 does. None for any other
  // colour space (CMYK, YCCK, RGB …): those go through libvips, whose conversions they need or were tested with.
  static Result<std::optional<JpegRows>> open(int fd, std::uint64_t limit, std::optional<int> fit_box);

  JpegRows(JpegRows&&) noexcept;
  JpegRows& operator=(JpegRows&&) noexcept;
  ~JpegRows();

  Size original() const;  // the size the header gives
  Size size() const;      // the size as decoded

  // Every row top to bottom into `out` (size().width × 3 bytes each, no padding), once; `on_rows` hears after each
  // strip how many rows from the top are in `out`.
  Status read(std::uint8_t* out, const std::function<void(int rows)>& on_rows);

 private:
  explicit JpegRows(std::unique_ptr<JpegDecompression> d);
  std::unique_ptr<JpegDecompression> d_;
};

}  // namespace marlix::imaging::detail
