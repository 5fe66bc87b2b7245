#include "imaging/pixels.hpp"

#include <unistd.h>
#include <vips/vips.h>

#include <cerrno>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>

#include "imaging/box_fit.hpp"
#include "imaging/identify.hpp"
#include "imaging/jpeg_decoder.hpp"
#include "imaging/vips_detail.hpp"
#include "support/os_error.hpp"

namespace marlix::imaging {
// libvips keeps only the whole blocks of a side decoded at 1/shrink (floor, where libjpeg itself would round up),
// and a side of 0 aborts the process inside libvips, so a factor is taken only where every side keeps at least the
// fitted size, and so at least one pixel.
int jpeg_shrink_for(Size full, Size target) {
  const auto covers = [](int side, int shrink, int wanted) { return side / shrink >= std::max(1, wanted); };
  for (int shrink : {8, 4, 2}) {
    if (covers(full.width, shrink, target.width) && covers(full.height, shrink, target.height)) return shrink;
  }
  return 1;
}

namespace {

using detail::vips_failure;

int load(Format format, std::string_view bytes, VipsImage** out, int shrink) {
  void* data = const_cast<char*>(bytes.data());
  const size_t size = bytes.size();
  switch (format) {
    case Format::Png:
      return vips_pngload_buffer(data, size, out, "fail_on", VIPS_FAIL_ON_ERROR, "access", VIPS_ACCESS_SEQUENTIAL,
                                 nullptr);
    case Format::Jpeg:
      return vips_jpegload_buffer(data, size, out, "fail_on", VIPS_FAIL_ON_ERROR, "access", VIPS_ACCESS_SEQUENTIAL,
                                  "shrink", shrink, nullptr);
    case Format::Webp:
      return vips_webpload_buffer(data, size, out, "fail_on", VIPS_FAIL_ON_ERROR, "access", VIPS_ACCESS_SEQUENTIAL,
                                  nullptr);
  }
  return -1;
}

int load(Format format, VipsSource* source, VipsImage** out, int shrink) {
  switch (format) {
    case Format::Png:
      return vips_pngload_source(source, out, "fail_on", VIPS_FAIL_ON_ERROR, "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
    case Format::Jpeg:
      return vips_jpegload_source(source, out, "fail_on", VIPS_FAIL_ON_ERROR, "access", VIPS_ACCESS_SEQUENTIAL,
                                  "shrink", shrink, nullptr);
    case Format::Webp:
      return vips_webpload_source(source, out, "fail_on", VIPS_FAIL_ON_ERROR, "access", VIPS_ACCESS_SEQUENTIAL,
                                  nullptr);
  }
  return -1;
}

// The encoded image, in memory or in an open file, for `load`.
template <class Input>
Result<Image> load_image(Format format, Input input, int shrink) {
  VipsImage* out = nullptr;
  if (load(format, input, &out, shrink) != 0) {
    if (out) g_object_unref(out);
    return vips_failure("load");
  }
  return Image(out);
}

bool is_rgb8(VipsImage* image) {
  return vips_image_get_format(image) == VIPS_FORMAT_UCHAR && vips_image_get_bands(image) == 3 &&
         vips_image_get_interpretation(image) != VIPS_INTERPRETATION_CMYK && image->Coding == VIPS_CODING_NONE;
}

// Owns one libvips source.
struct SourceUnref {
  void operator()(VipsSource* s) const { g_object_unref(s); }
};
using Source = std::unique_ptr<VipsSource, SourceUnref>;

// The format by the signature at the start of the open file `fd`.
Result<Format> sniff_file_format(int fd) {
  char head[kSignatureBytes];
  ssize_t got = 0;
  do {
    got = ::pread(fd, head, sizeof head, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return fail("read: " + os_error_text(errno));
  const auto format = sniff_format(std::string_view(head, static_cast<std::size_t>(got)));
  if (!format) return fail("not a PNG, JPEG or WebP image");
  return *format;
}

// An image whose pixels are ready to be pulled: 8-bit RGB, at the scale it is shrunk on load.
struct RgbImage {
  Size original;  // the size the header gives
  Image rgb;
};

template <class Input>
Result<RgbImage> open_rgb8(Format format, Input input, std::uint64_t limit, std::optional<int> fit_box) {
  auto image = load_image(format, input, 1);
  if (!image) return fail(std::move(image.error()));
  const Size original{image->width(), image->height()};
  const std::uint64_t need = static_cast<std::uint64_t>(original.width) * static_cast<std::uint64_t>(original.height) *
                             static_cast<std::uint64_t>(image->bands()) *
                             static_cast<std::uint64_t>(vips_format_sizeof(vips_image_get_format(image->get())));
  if (need > limit) {
    return fail("decoding needs " + std::to_string(need) + " bytes, over the limit of " + std::to_string(limit));
  }
  if (format == Format::Jpeg && fit_box) {
    const int shrink = jpeg_shrink_for(original, fit_into_box(original.width, original.height, *fit_box));
    if (shrink > 1) {
      auto reduced = load_image(format, input, shrink);
      if (!reduced) return fail(std::move(reduced.error()));
      image = std::move(reduced);
    }
  }
  // Three 8-bit bands of RGB already (not CMYK): the pixels as loaded. to_rgb8 would add two copies that leave
  // them as they are, and libvips fills a buffer at each for every strip only to point past it.
  if (is_rgb8(image->get())) return RgbImage{original, std::move(*image)};
  auto rgb = to_rgb8(*image);
  if (!rgb) return fail(std::move(rgb.error()));
  return RgbImage{original, std::move(*rgb)};
}

Result<RgbPixels> room_for(Size size) {
  RgbPixels pixels;
  pixels.width = size.width;
  pixels.height = size.height;
  pixels.data.reset(static_cast<std::uint8_t*>(g_try_malloc(std::max<std::size_t>(pixels.byte_size(), 1))));
  if (!pixels.data) return fail("decode: out of memory for " + std::to_string(pixels.byte_size()) + " bytes");
  return pixels;
}

template <class Input>
Result<DecodedRgb> decode_rgb8_from(Format format, Input input, std::uint64_t limit, std::optional<int> fit_box) {
  auto image = open_rgb8(format, input, limit, fit_box);
  if (!image) return fail(std::move(image.error()));
  auto pixels = room_for({image->rgb.width(), image->rgb.height()});
  if (!pixels) return fail(std::move(pixels.error()));
  if (auto st = detail::pull_pixels(image->rgb.get(), pixels->data.get()); !st) return fail(std::move(st.error()));
  return DecodedRgb{image->original, std::move(*pixels)};
}

// How many rows from the top the decode has put in its buffer, from the thread that decodes to the one that fits.
class RowsReady {
 public:
  void publish(int rows) {
    {
      std::lock_guard lock(mutex_);
      ready_ = rows;
    }
    changed_.notify_one();
  }
  // No more rows come: the decode has ended, whole or not.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_one();
  }
  // Whether the first `rows` rows are in the buffer, waiting for them while more may come (and no stop is asked).
  bool wait_for(int rows, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, stop, [&] { return ready_ >= rows || closed_; });
    return ready_ >= rows;
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  int ready_ = 0;
  bool closed_ = false;
};

// Every output row in order, each as soon as the source rows it reads are decoded, up to the first row whose
// source rows never come. Everything it touches is made before it starts: nothing here allocates or throws.
void fit_rows(detail::BoxFit& fit, const RgbPixels& in, RowsReady& ready, RgbPixels& out,
              std::stop_token stop) noexcept {
  const std::size_t stride = static_cast<std::size_t>(out.width) * 3;
  for (int y = 0; y < out.height; ++y) {
    if (!ready.wait_for(detail::source_rows_for(fit, y), stop)) return;
    detail::fit_row(fit, in.data.get(), y, out.data.get() + static_cast<std::size_t>(y) * stride);
  }
}

// The decode is libjpeg's (or libpng's) work on one thread, strip after strip, and nine tenths of a thumbnail; the
// fit of each strip goes to a second thread meanwhile, so that it no longer follows the decode. `pull` fills a
// buffer of `decoded` pixels top to bottom, telling how many rows are in it as it goes.
template <class Pull>
Result<DecodedRgb> fit_beside_decode(Size original, Size decoded_size, int box, Pull pull) {
  auto decoded = room_for(decoded_size);
  if (!decoded) return fail(std::move(decoded.error()));
  auto fitted = room_for(fit_into_box(original.width, original.height, box));
  if (!fitted) return fail(std::move(fitted.error()));
  detail::BoxFit fit = detail::plan_box_fit(decoded_size, {fitted->width, fitted->height});
  RowsReady ready;
  // Destroyed before everything it reads: leaving early asks it to stop and waits for it.
  std::jthread fitter;
  try {
    fitter = std::jthread([&](std::stop_token stop) { fit_rows(fit, *decoded, ready, *fitted, stop); });
  } catch (const std::system_error&) {
    // No thread to be had: the fit follows the decode on this one.
  }
  const Status pulled = pull(decoded->data.get(), [&](int rows) { ready.publish(rows); });
  ready.close();
  if (fitter.joinable()) {
    fitter.join();
  } else if (pulled) {
    fit_rows(fit, *decoded, ready, *fitted, {});
  }
  if (!pulled) return fail(pulled.error());
  return DecodedRgb{original, std::move(*fitted)};
}

}  // namespace

void PixelBufferFree::operator()(std::uint8_t* p) const {
  g_free(p);
}

Result<Size> read_size(int fd, Format format) {
  VipsSource* source = vips_source_new_from_descriptor(fd);
  if (!source) return vips_failure("open");
  VipsImage* out = nullptr;
  int rc = -1;
  switch (format) {
    case Format::Png: rc = vips_pngload_source(source, &out, nullptr); break;
    case Format::Jpeg: rc = vips_jpegload_source(source, &out, nullptr); break;
    case Format::Webp: rc = vips_webpload_source(source, &out, nullptr); break;
  }
  if (rc != 0) {
    if (out) g_object_unref(out);
    g_object_unref(source);
    return vips_failure("header");
  }
  const Size size{vips_image_get_width(out), vips_image_get_height(out)};
  g_object_unref(out);
  g_object_unref(source);
  return size;
}

Result<DecodedRgb> decode_rgb8(std::string_view bytes, std::uint64_t limit, std::optional<int> fit_box) {
  const auto format = sniff_format(bytes);
  if (!format) return fail("not a PNG, JPEG or WebP image");
  return decode_rgb8_from(*format, bytes, limit, fit_box);
}

Result<DecodedRgb> decode_rgb8_file(int fd, std::uint64_t limit, std::optional<int> fit_box) {
  auto format = sniff_file_format(fd);
  if (!format) return fail(std::move(format.error()));
  Source source(detail::new_file_source(fd));
  if (!source) return fail("open: " + os_error_text(errno));
  return decode_rgb8_from(*format, source.get(), limit, fit_box);
}

Result<DecodedRgb> decode_fitted_rgb8_file(int fd, std::uint64_t limit, int box) {
  auto format = sniff_file_format(fd);
  if (!format) return fail(std::move(format.error()));
  using OnRows = std::function<void(int rows)>;
  if (*format == Format::Jpeg) {
    auto jpeg = detail::JpegRows::open(fd, limit, box);
    if (!jpeg) return fail(std::move(jpeg.error()));
    if (*jpeg) {
      return fit_beside_decode((*jpeg)->original(), (*jpeg)->size(), box,
                               [&](std::uint8_t* out, const OnRows& on_rows) { return (*jpeg)->read(out, on_rows); });
    }
  }
  Source source(detail::new_file_source(fd));
  if (!source) return fail("open: " + os_error_text(errno));
  auto image = open_rgb8(*format, source.get(), limit, box);
  if (!image) return fail(std::move(image.error()));
  return fit_beside_decode(
      image->original, {image->rgb.width(), image->rgb.height()}, box,
      [&](std::uint8_t* out, const OnRows& on_rows) { return detail::pull_pixels(image->rgb.get(), out, on_rows); });
}

Size fit_into_box(int width, int height, int box) {
  const double factor = std::min(static_cast<double>(box) / width, static_cast<double>(box) / height);
  const auto side = [factor](int s) {
    return static_cast<int>(std::max(1.0, std::round(static_cast<double>(s) * factor)));
  };
  return {side(width), side(height)};
}

}  // namespace marlix::imaging
