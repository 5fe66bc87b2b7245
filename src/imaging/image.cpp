/*
 * Decodes PNG, JPEG and WebP bytes into images held in memory, then converts, resizes and encodes
 * them through libvips. decode reads the header, checks the size against a limit and pulls the
 * pixels into a block that the image owns; to_rgb8 or to_rgba8 then brings the samples to a known
 * layout for resize_to and the encoders. Conversions and resizing build lazy libvips pipelines, so
 * their pixel work, and an error in it, may not come until an encoder runs. Failures take their
 * text from libvips' shared error buffer.
 */
#include "imaging/image.hpp"

#include <vips/vips.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "imaging/vips_detail.hpp"
#include "support/media_signature.hpp"

namespace marlix::imaging {

// Copying the buffer also clears it, so this must run once per failure, straight after the failing
// call; a second call would return `what` without the detail. libvips ends its messages with a
// newline, which is cut off.
tl::unexpected<std::string> detail::vips_failure(std::string_view what) {
  char* text = vips_error_buffer_copy();
  std::string message(what);
  if (text && *text) {
    message += ": ";
    message += text;
    while (!message.empty() && message.back() == '\n') message.pop_back();
  }
  g_free(text);
  return fail(message);
}

// `out` must hold height × row_bytes. Strips run from top to bottom because a sequential loader
// cannot go back. `on_rows` receives the total finished so far: an image of 150 rows reports 64,
// 128 and 150. After a failure the rows already copied stay in `out`, and the caller still has to
// free it.
Status detail::pull_pixels(VipsImage* image, std::uint8_t* out, const std::function<void(int rows)>& on_rows) {
  VipsRegion* region = vips_region_new(image);
  if (!region) return vips_failure("decode");
  const int width = vips_image_get_width(image);
  const int height = vips_image_get_height(image);
  const std::size_t row_bytes = VIPS_IMAGE_SIZEOF_LINE(image);
  constexpr int kStripRows = 64;
  for (int top = 0; top < height; top += kStripRows) {
    VipsRect strip{0, top, width, std::min(kStripRows, height - top)};
    if (vips_region_prepare(region, &strip) != 0) {
      g_object_unref(region);
      return vips_failure("decode");
    }
    // Lines inside a region may lie further apart than row_bytes, so the strip is copied row by
    // row.
    for (int y = strip.top; y < strip.top + strip.height; ++y) {
      std::memcpy(out + static_cast<std::size_t>(y) * row_bytes, VIPS_REGION_ADDR(region, 0, y), row_bytes);
    }
    if (on_rows) on_rows(strip.top + strip.height);
  }
  g_object_unref(region);
  return ok();
}

namespace {

using detail::vips_failure;

void free_pixels(VipsImage*, gpointer pixels) {
  g_free(pixels);
}

// Wraps an output slot of a libvips call.
// `out` by reference: it must be read after the call that fills it, not when the arguments are evaluated.
Result<Image> take(int rc, VipsImage*& out, std::string_view what) {
  // The slot must start as nullptr, because it is tested even after a failed call. On success the
  // Image takes over the reference that the call handed out.
  if (rc != 0) {
    if (out) g_object_unref(out);
    return vips_failure(what);
  }
  return Image(out);
}

// Changes the tag in the header; the sample values stay as they are.
Result<Image> with_interpretation(VipsImage* in, VipsInterpretation interpretation) {
  VipsImage* out = nullptr;
  return take(vips_copy(in, &out, "interpretation", interpretation, nullptr), out, "copy");
}

// 8 bits per sample, and CMYK turned into sRGB.
Result<Image> to_uchar(const Image& in) {
  // `current` borrows, while `holder` owns the newest step. Replacing `holder` is fine because a
  // libvips result keeps its own reference to its input.
  VipsImage* current = in.get();
  Image holder;
  if (vips_image_get_interpretation(current) == VIPS_INTERPRETATION_CMYK) {
    VipsImage* out = nullptr;
    auto r = take(vips_colourspace(current, &out, VIPS_INTERPRETATION_sRGB, nullptr), out, "colourspace");
    if (!r) return r;
    holder = std::move(*r);
    current = holder.get();
  }
  if (vips_image_get_format(current) != VIPS_FORMAT_UCHAR) {
    VipsImage* out = nullptr;
    // With "shift", 16-bit samples are scaled down by 8 bits, so 32768 becomes 128. A plain cast
    // would clip it to 255.
    auto r = take(vips_cast(current, &out, VIPS_FORMAT_UCHAR, "shift", TRUE, nullptr), out, "cast");
    if (!r) return r;
    holder = std::move(*r);
    current = holder.get();
  }
  // When neither step was needed, `in` still belongs to the caller, so a copy that shares its
  // pixels is returned.
  if (holder.get()) return holder;
  VipsImage* out = nullptr;
  return take(vips_copy(current, &out, nullptr), out, "copy");
}

// Band order follows the order of `parts`, and one image may appear several times, which is how
// grey becomes RGB.
Result<Image> join(std::initializer_list<VipsImage*> parts) {
  std::vector<VipsImage*> in(parts);
  VipsImage* out = nullptr;
  return take(vips_bandjoin(in.data(), &out, static_cast<int>(in.size()), nullptr), out, "bandjoin");
}

Result<Image> band(const Image& in, int first, int count) {
  VipsImage* out = nullptr;
  return take(vips_extract_band(in.get(), &out, first, "n", count, nullptr), out, "extract_band");
}

}  // namespace

Image::~Image() {
  if (image_) g_object_unref(image_);
}

Image& Image::operator=(Image&& other) noexcept {
  // Without this test a self-move would drop the reference and then store the same pointer again.
  if (this != &other) {
    if (image_) g_object_unref(image_);
    image_ = std::exchange(other.image_, nullptr);
  }
  return *this;
}

// An empty Image measures 0, which resize_to relies on to reject it.
int Image::width() const {
  return image_ ? vips_image_get_width(image_) : 0;
}
int Image::height() const {
  return image_ ? vips_image_get_height(image_) : 0;
}
int Image::bands() const {
  return image_ ? vips_image_get_bands(image_) : 0;
}

std::optional<Format> sniff_format(std::string_view bytes) {
  using media_signature::Signature;
  const auto signature = media_signature::sniff(bytes);
  if (!signature) return std::nullopt;
  switch (*signature) {
    case Signature::Png: return Format::Png;
    case Signature::Jpeg: return Format::Jpeg;
    case Signature::Webp: return Format::Webp;
    case Signature::IsoMedia: return std::nullopt;
  }
  return std::nullopt;
}

// The result owns its pixels, so `bytes` may be released once this returns.
Result<Image> decode(std::string_view bytes, std::uint64_t limit) {
  const auto format = sniff_format(bytes);
  if (!format) return fail("not a PNG, JPEG or WebP image");
  VipsImage* lazy = nullptr;
  int rc = -1;
  const void* data = bytes.data();
  const size_t size = bytes.size();
  // Only the header is read here; pixels come with the pass below, while `bytes` is still alive. Sequential
  // access: a random-access load decodes through libvips' thread pool, which can lose the loader's error.
  switch (*format) {
    case Format::Png:
      // Failing on errors makes damaged data a failure instead of an image with missing parts.
      rc = vips_pngload_buffer(const_cast<void*>(data), size, &lazy, "fail_on", VIPS_FAIL_ON_ERROR, "access",
                               VIPS_ACCESS_SEQUENTIAL, nullptr);
      break;
    case Format::Jpeg:
      rc = vips_jpegload_buffer(const_cast<void*>(data), size, &lazy, "fail_on", VIPS_FAIL_ON_ERROR, "access",
                                VIPS_ACCESS_SEQUENTIAL, nullptr);
      break;
    case Format::Webp:
      rc = vips_webpload_buffer(const_cast<void*>(data), size, &lazy, "fail_on", VIPS_FAIL_ON_ERROR, "access",
                                VIPS_ACCESS_SEQUENTIAL, nullptr);
      break;
  }
  auto header = take(rc, lazy, "load");
  if (!header) return header;
  // The factors are widened before multiplying: 50000 × 50000 × 3 one-byte samples are
  // 7,500,000,000 bytes, too many for 32 bits. A need equal to the limit passes. The limit covers
  // this block, not the loader's working memory.
  const std::uint64_t need = static_cast<std::uint64_t>(header->width()) *
                             static_cast<std::uint64_t>(header->height()) *
                             static_cast<std::uint64_t>(header->bands()) *
                             static_cast<std::uint64_t>(vips_format_sizeof(vips_image_get_format(header->get())));
  if (need > limit) {
    return fail("decoding needs " + std::to_string(need) + " bytes, over the limit of " + std::to_string(limit));
  }
  // g_try_malloc returns null where g_malloc would abort. It also returns null for 0 bytes, which
  // would look like exhausted memory, hence the minimum of 1.
  auto* pixels = static_cast<std::uint8_t*>(g_try_malloc(std::max<std::uint64_t>(need, 1)));
  if (!pixels) return fail("decode: out of memory for " + std::to_string(need) + " bytes");
  if (auto st = detail::pull_pixels(header->get(), pixels); !st) {
    g_free(pixels);
    return fail(std::move(st.error()));
  }
  // libvips uses the block in place without copying it. Metadata of the loaded file, such as a
  // colour profile or orientation tag, is not carried over.
  VipsImage* memory = vips_image_new_from_memory(pixels, need, header->width(), header->height(), header->bands(),
                                                 vips_image_get_format(header->get()));
  if (!memory) {
    g_free(pixels);
    return vips_failure("decode");
  }
  // From here the image frees the block when it closes; until now each failure had to do so.
  // `full` keeps `memory` alive, so dropping our reference below does not release the pixels.
  g_signal_connect(memory, "postclose", G_CALLBACK(free_pixels), pixels);
  // Bare pixels lose the header's interpretation (CMYK, grey, 16-bit RGB), which the conversions read.
  VipsImage* full = nullptr;
  const int copied = vips_copy(memory, &full, "interpretation", vips_image_get_interpretation(header->get()), nullptr);
  g_object_unref(memory);
  if (copied != 0) return vips_failure("decode");
  return Image(full);
}

// Alpha is dropped, not blended: a fully transparent red pixel comes out as plain red. One or two
// bands are read as grey, and beyond three the first three are kept.
Result<Image> to_rgb8(const Image& in) {
  auto u = to_uchar(in);
  if (!u) return u;
  Result<Image> rgb = fail("");
  switch (u->bands()) {
    case 1: rgb = join({u->get(), u->get(), u->get()}); break;
    case 2: {
      auto grey = band(*u, 0, 1);
      if (!grey) return grey;
      rgb = join({grey->get(), grey->get(), grey->get()});
      break;
    }
    case 3: rgb = std::move(u); break;
    default: rgb = band(*u, 0, 3); break;
  }
  if (!rgb) return rgb;
  return with_interpretation(rgb->get(), VIPS_INTERPRETATION_sRGB);
}

Result<Image> to_rgba8(const Image& in) {
  auto u = to_uchar(in);
  if (!u) return u;
  Result<Image> rgba = fail("");
  switch (u->bands()) {
    case 1: {
      VipsImage* out = nullptr;
      // Adds a band of 255 beside the grey one; band 1 of the result then serves as an opaque
      // alpha plane of the right size.
      auto opaque = take(vips_bandjoin_const1(u->get(), &out, 255.0, nullptr), out, "bandjoin_const");
      if (!opaque) return opaque;
      auto grey = band(*u, 0, 1);
      if (!grey) return grey;
      auto alpha = band(*opaque, 1, 1);
      if (!alpha) return alpha;
      rgba = join({grey->get(), grey->get(), grey->get(), alpha->get()});
      break;
    }
    case 2: {
      auto grey = band(*u, 0, 1);
      auto alpha = band(*u, 1, 1);
      if (!grey) return grey;
      if (!alpha) return alpha;
      rgba = join({grey->get(), grey->get(), grey->get(), alpha->get()});
      break;
    }
    case 3: {
      VipsImage* out = nullptr;
      rgba = take(vips_bandjoin_const1(u->get(), &out, 255.0, nullptr), out, "bandjoin_const");
      break;
    }
    case 4: rgba = std::move(u); break;
    default: rgba = band(*u, 0, 4); break;
  }
  if (!rgba) return rgba;
  return with_interpretation(rgba->get(), VIPS_INTERPRETATION_sRGB);
}

Result<Image> resize_to(const Image& in, int width, int height, Kernel kernel) {
  if (width < 1 || height < 1 || in.width() < 1 || in.height() < 1) return fail("resize: empty size");
  // The two sides scale separately, so proportions hold only if the caller chose them, for example
  // with fit_within.
  const double h = static_cast<double>(width) / in.width();
  const double v = static_cast<double>(height) / in.height();
  const VipsKernel k = kernel == Kernel::Nearest ? VIPS_KERNEL_NEAREST : VIPS_KERNEL_LANCZOS3;
  VipsImage* out = nullptr;
  // A gap of 0 leaves the whole reduction to the kernel, with no box shrink before it.
  auto r = take(vips_resize(in.get(), &out, h, "vscale", v, "kernel", k, "gap", 0.0, nullptr), out, "resize");
  if (!r) return r;
  if (r->width() == width && r->height() == height) return r;
  // Rounding inside the resampler can miss by a pixel: crop or extend the edge to the exact size.
  VipsImage* exact = nullptr;
  if (r->width() >= width && r->height() >= height) {
    return take(vips_extract_area(r->get(), &exact, 0, 0, width, height, nullptr), exact, "extract_area");
  }
  // The image stays at the top left and its edge is repeated: 99 × 50 for a wanted 100 × 50 gets
  // its last column twice.
  return take(vips_gravity(r->get(), &exact, VIPS_COMPASS_DIRECTION_NORTH_WEST, width, height, "extend",
                           VIPS_EXTEND_COPY, nullptr),
              exact, "gravity");
}

// Does not enlarge. 4000 × 3000 within 256 has the factor 0.064 and gives 256 × 192; 10000 × 10
// would round to a height of 0 and is held at 1.
std::pair<int, int> fit_within(int width, int height, int side) {
  if (width <= side && height <= side) return {width, height};
  const double f = std::min(static_cast<double>(side) / width, static_cast<double>(side) / height);
  const int w = std::max(1, static_cast<int>(std::lround(width * f)));
  const int h = std::max(1, static_cast<int>(std::lround(height * f)));
  return {std::min(w, side), std::min(h, side)};
}

Result<std::string> encode_jpeg(const Image& rgb8, int quality) {
  void* buffer = nullptr;
  size_t length = 0;
  // Colour is stored at full resolution, without subsampling, and metadata is stripped.
  if (vips_jpegsave_buffer(rgb8.get(), &buffer, &length, "Q", quality, "subsample_mode", VIPS_FOREIGN_SUBSAMPLE_OFF,
                           "interlace", FALSE, "strip", TRUE, nullptr) != 0) {
    return vips_failure("jpegsave");
  }
  std::string bytes(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return bytes;
}

// Writes the bands as they stand, alpha included, with no conversion first.
Result<std::string> encode_png(const Image& in) {
  void* buffer = nullptr;
  size_t length = 0;
  if (vips_pngsave_buffer(in.get(), &buffer, &length, nullptr) != 0) return vips_failure("pngsave");
  std::string bytes(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return bytes;
}

}  // namespace marlix::imaging
