#include "imaging/pixels.hpp"

#include <unistd.h>
#include <vips/vips.h>

#include <cerrno>

#include <algorithm>
#include <cmath>
#include <vector>

#include "imaging/identify.hpp"
#include "imaging/vips_detail.hpp"
#include "support/os_error.hpp"

namespace marlix::imaging {
namespace {

using detail::vips_failure;

// Weights of one output position along one side, in fixed point: they add up to exactly kOne.
constexpr int kWeightBits = 12;
constexpr std::uint32_t kOne = 1u << kWeightBits;

struct Taps {
  std::vector<int> first;             // first source index per output index
  std::vector<int> count;             // number of source indexes per output index
  std::vector<std::uint32_t> weight;  // `count` weights per output index, in order
  std::vector<std::size_t> offset;    // where each output index's weights start
};

void push_weights(Taps& taps, int first, const std::vector<double>& exact) {
  taps.first.push_back(first);
  taps.count.push_back(static_cast<int>(exact.size()));
  taps.offset.push_back(taps.weight.size());
  std::uint32_t sum = 0;
  std::size_t largest = taps.weight.size();
  for (double w : exact) {
    const auto q = static_cast<std::uint32_t>(std::lround(w * kOne));
    if (taps.weight.size() == largest || q > taps.weight[largest]) largest = taps.weight.size();
    taps.weight.push_back(q);
    sum += q;
  }
  // Rounding may miss the whole by a few units; the largest weight absorbs the difference.
  taps.weight[largest] += kOne - sum;
}

Taps taps_for(int in, int out) {
  Taps taps;
  std::vector<double> exact;
  if (out <= in) {
    // Box: output index i covers the source interval [i × s, (i + 1) × s).
    const double scale = static_cast<double>(in) / out;
    for (int i = 0; i < out; ++i) {
      const double left = i * scale;
      const double right = std::min<double>(in, (i + 1) * scale);
      const int first = std::min(in - 1, static_cast<int>(std::floor(left)));
      const int last = std::max(first, std::min(in - 1, static_cast<int>(std::ceil(right)) - 1));
      exact.clear();
      for (int k = first; k <= last; ++k) {
        const double cover = std::min<double>(right, k + 1) - std::max<double>(left, k);
        exact.push_back(std::max(0.0, cover) / (right - left));
      }
      push_weights(taps, first, exact);
    }
  } else {
    // Growing: the two source pixels around the output pixel's centre, mixed by its fractional position.
    const double scale = static_cast<double>(in) / out;
    for (int i = 0; i < out; ++i) {
      const double pos = std::clamp((i + 0.5) * scale - 0.5, 0.0, static_cast<double>(in - 1));
      const int first = static_cast<int>(std::floor(pos));
      const double frac = pos - first;
      exact.clear();
      if (first + 1 < in && frac > 0.0) {
        exact.push_back(1.0 - frac);
        exact.push_back(frac);
      } else {
        exact.push_back(1.0);
      }
      push_weights(taps, first, exact);
    }
  }
  return taps;
}

std::uint8_t* allocate_pixels(std::size_t bytes) {
  return static_cast<std::uint8_t*>(g_malloc(bytes ? bytes : 1));
}

// The column taps laid out for a fixed number per output pixel (`span`, the most any output pixel has), padded with
// zero weights, the first index moved back where the padding would run past the last column: a loop of known length
// per pixel. A span of 0 keeps the taps as they are (more than kMaxSpan per pixel).
constexpr int kMaxSpan = 4;

struct FixedTaps {
  int span = 0;
  std::vector<int> first;
  std::vector<std::uint32_t> weight;  // span per output index
  Taps taps;                          // the taps as made, for span 0
};

FixedTaps fixed_taps(Taps taps, int in) {
  FixedTaps out;
  const int span = taps.count.empty() ? 0 : *std::max_element(taps.count.begin(), taps.count.end());
  if (span > kMaxSpan) {
    out.taps = std::move(taps);
    return out;
  }
  out.span = span;
  out.first.resize(taps.first.size());
  out.weight.assign(taps.first.size() * static_cast<std::size_t>(span), 0u);
  for (std::size_t i = 0; i < taps.first.size(); ++i) {
    const int first = std::min(taps.first[i], in - span);
    out.first[i] = first;
    for (int k = 0; k < taps.count[i]; ++k) {
      out.weight[i * static_cast<std::size_t>(span) + static_cast<std::size_t>(taps.first[i] - first + k)] =
          taps.weight[taps.offset[i] + static_cast<std::size_t>(k)];
    }
  }
  return out;
}

// Rows of source samples summed at once into the accumulator: one pass over it for up to three rows.
constexpr int kMaxRowsAtOnce = 3;

// acc[j] (+)= w0 × r0[j] + w1 × r1[j] + w2 × r2[j] (rows past the count weigh 0 and are not read), in blocks of a
// fixed length that the compiler turns into vector code.
template <int K, bool Add>
void sum_rows_of(std::uint32_t* __restrict acc, const std::uint8_t* __restrict r0, const std::uint8_t* __restrict r1,
                 const std::uint8_t* __restrict r2, const std::uint32_t* w, std::size_t n) {
  const std::uint32_t w0 = w[0];
  const std::uint32_t w1 = K > 1 ? w[1] : 0u;
  const std::uint32_t w2 = K > 2 ? w[2] : 0u;
  constexpr std::size_t kBlock = 16;
  std::size_t j = 0;
  for (; j + kBlock <= n; j += kBlock) {
    for (std::size_t t = j; t < j + kBlock; ++t) {
      std::uint32_t sum = w0 * r0[t];
      if constexpr (K > 1) sum += w1 * r1[t];
      if constexpr (K > 2) sum += w2 * r2[t];
      acc[t] = Add ? acc[t] + sum : sum;
    }
  }
  for (; j < n; ++j) {
    std::uint32_t sum = w0 * r0[j];
    if constexpr (K > 1) sum += w1 * r1[j];
    if constexpr (K > 2) sum += w2 * r2[j];
    acc[j] = Add ? acc[j] + sum : sum;
  }
}

void sum_rows(std::uint32_t* acc, const std::uint8_t* const* rows, const std::uint32_t* w, int count, bool add,
              std::size_t n) {
  const std::uint8_t* r1 = count > 1 ? rows[1] : nullptr;
  const std::uint8_t* r2 = count > 2 ? rows[2] : nullptr;
  switch (count * 2 + (add ? 1 : 0)) {
    case 2: sum_rows_of<1, false>(acc, rows[0], r1, r2, w, n); break;
    case 3: sum_rows_of<1, true>(acc, rows[0], r1, r2, w, n); break;
    case 4: sum_rows_of<2, false>(acc, rows[0], r1, r2, w, n); break;
    case 5: sum_rows_of<2, true>(acc, rows[0], r1, r2, w, n); break;
    case 6: sum_rows_of<3, false>(acc, rows[0], r1, r2, w, n); break;
    default: sum_rows_of<3, true>(acc, rows[0], r1, r2, w, n); break;
  }
}

constexpr std::uint32_t kHalf = 1u << (2 * kWeightBits - 1);

std::uint8_t rounded(std::uint32_t sum) {
  return static_cast<std::uint8_t>((sum + kHalf) >> (2 * kWeightBits));
}

template <int Span>
void sum_columns_of(const std::uint32_t* acc, const FixedTaps& cols, std::uint8_t* px, int width) {
  for (int x = 0; x < width; ++x, px += 3) {
    const std::uint32_t* w = cols.weight.data() + static_cast<std::size_t>(x) * Span;
    const std::uint32_t* a = acc + static_cast<std::size_t>(cols.first[x]) * 3;
    std::uint32_t r = 0, g = 0, b = 0;
    for (int k = 0; k < Span; ++k, a += 3) {
      r += w[k] * a[0];
      g += w[k] * a[1];
      b += w[k] * a[2];
    }
    px[0] = rounded(r);
    px[1] = rounded(g);
    px[2] = rounded(b);
  }
}

void sum_any_columns(const std::uint32_t* acc, const Taps& cols, std::uint8_t* px, int width) {
  for (int x = 0; x < width; ++x, px += 3) {
    const std::uint32_t* w = cols.weight.data() + cols.offset[x];
    const std::uint32_t* a = acc + static_cast<std::size_t>(cols.first[x]) * 3;
    std::uint32_t r = 0, g = 0, b = 0;
    for (int k = 0; k < cols.count[x]; ++k, a += 3) {
      r += w[k] * a[0];
      g += w[k] * a[1];
      b += w[k] * a[2];
    }
    px[0] = rounded(r);
    px[1] = rounded(g);
    px[2] = rounded(b);
  }
}

// One output row from the row sums: each output pixel sums its columns of `acc`.
void sum_columns(const std::uint32_t* acc, const FixedTaps& cols, std::uint8_t* px, int width) {
  switch (cols.span) {
    case 1: sum_columns_of<1>(acc, cols, px, width); break;
    case 2: sum_columns_of<2>(acc, cols, px, width); break;
    case 3: sum_columns_of<3>(acc, cols, px, width); break;
    case 4: sum_columns_of<4>(acc, cols, px, width); break;
    default: sum_any_columns(acc, cols.taps, px, width); break;
  }
}

}  // namespace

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

template <class Input>
Result<DecodedRgb> decode_rgb8_from(Format format, Input input, std::uint64_t limit, std::optional<int> fit_box) {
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
  Result<Image> rgb = fail("");
  if (is_rgb8(image->get())) {
    rgb = std::move(image);
  } else {
    rgb = to_rgb8(*image);
    if (!rgb) return fail(std::move(rgb.error()));
  }
  DecodedRgb out;
  out.original = original;
  out.pixels.width = rgb->width();
  out.pixels.height = rgb->height();
  out.pixels.data.reset(static_cast<std::uint8_t*>(g_try_malloc(std::max<std::size_t>(out.pixels.byte_size(), 1))));
  if (!out.pixels.data) return fail("decode: out of memory for " + std::to_string(out.pixels.byte_size()) + " bytes");
  if (auto st = detail::pull_pixels(rgb->get(), out.pixels.data.get()); !st) return fail(std::move(st.error()));
  return out;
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
  char head[kSignatureBytes];
  ssize_t got = 0;
  do {
    got = ::pread(fd, head, sizeof head, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return fail("read: " + os_error_text(errno));
  const auto format = sniff_format(std::string_view(head, static_cast<std::size_t>(got)));
  if (!format) return fail("not a PNG, JPEG or WebP image");
  Source source(detail::new_file_source(fd));
  if (!source) return fail("open: " + os_error_text(errno));
  return decode_rgb8_from(*format, source.get(), limit, fit_box);
}

Size fit_into_box(int width, int height, int box) {
  const double factor = std::min(static_cast<double>(box) / width, static_cast<double>(box) / height);
  const auto side = [factor](int s) {
    return static_cast<int>(std::max(1.0, std::round(static_cast<double>(s) * factor)));
  };
  return {side(width), side(height)};
}

RgbPixels box_resample(const RgbPixels& in, int width, int height) {
  RgbPixels out;
  out.width = width;
  out.height = height;
  out.data.reset(allocate_pixels(out.byte_size()));
  const Taps rows = taps_for(in.height, height);
  const FixedTaps cols = fixed_taps(taps_for(in.width, width), in.width);
  const std::size_t in_stride = static_cast<std::size_t>(in.width) * 3;
  const std::size_t out_stride = static_cast<std::size_t>(width) * 3;
  // Rows first: each output row sums its source rows into `acc` (at most 255 × kOne per sample), then each output
  // pixel sums its columns of `acc` (at most 255 × kOne × kOne, which fits 32 bits). Integer sums: the order of the
  // additions changes nothing.
  std::vector<std::uint32_t> acc(in_stride);
  const std::uint8_t* src = in.data.get();
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* source_rows[kMaxRowsAtOnce];
    const std::uint32_t* wy = rows.weight.data() + rows.offset[y];
    for (int done = 0; done < rows.count[y];) {
      const int n = std::min(kMaxRowsAtOnce, rows.count[y] - done);
      for (int k = 0; k < n; ++k) {
        source_rows[k] = src + static_cast<std::size_t>(rows.first[y] + done + k) * in_stride;
      }
      sum_rows(acc.data(), source_rows, wy + done, n, done > 0, in_stride);
      done += n;
    }
    sum_columns(acc.data(), cols, out.data.get() + static_cast<std::size_t>(y) * out_stride, width);
  }
  return out;
}

}  // namespace marlix::imaging
