/*
 * Builds test images as libvips pipelines and encodes them into strings of file bytes. Pixels are
 * mostly computed when a save call pulls them through; each image keeps its own references to its
 * inputs, so a helper can drop its intermediates and hand on just the last one. A failing vips
 * step becomes an exception, and the wrappers release what was built so far. The GIF takes another
 * route: an external program writes it to a temporary file, which is read back and removed.
 */
#include "image_fixtures.hpp"

#include <vips/vips.h>

#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace marlix::testing {
namespace {

// Holds one GObject reference and drops it on scope exit, also when a later step throws. Pass `&p`
// as a vips output just once, since overwriting it would lose the earlier reference. It must not
// be copied: both copies would release the same one.
struct Owned {
  VipsImage* p = nullptr;
  ~Owned() {
    if (p) g_object_unref(p);
  }
};

void check(int rc, const char* what) {
  if (rc != 0) throw std::runtime_error(std::string(what) + ": " + vips_error_buffer());
}

std::string save_png(VipsImage* in) {
  void* buf = nullptr;
  size_t len = 0;
  check(vips_pngsave_buffer(in, &buf, &len, "compression", 1, nullptr), "pngsave");
  std::string out(static_cast<char*>(buf), len);
  // The saver allocates the buffer with GLib, so it is released with g_free once the bytes are
  // copied out.
  g_free(buf);
  return out;
}

// One 8-bit band of noise; `seed` varies the pattern between bands.
void noise_band(int w, int h, double sigma, int seed, Owned& out) {
  Owned n, c;
  check(vips_gaussnoise(&n.p, w, h, "mean", 128.0, "sigma", sigma, "seed", seed, nullptr), "gaussnoise");
  // The noise is floating point; the cast clips it to 0..255, so a large sigma piles samples up at
  // both ends.
  check(vips_cast(n.p, &out.p, VIPS_FORMAT_UCHAR, nullptr), "cast");
}

void noise_image(int w, int h, int bands, double sigma, Owned& out) {
  // Sized up front so the elements never move or get copied; `raw` merely borrows their pointers
  // for the join.
  std::vector<Owned> parts(bands);
  std::vector<VipsImage*> raw;
  for (int b = 0; b < bands; ++b) {
    // Seeds 17, 18, 19 and so on keep the bands independent; one shared seed would give equal
    // bands, a grey image. Fixed seeds also repeat the same pattern on each call.
    noise_band(w, h, sigma, 17 + b, parts[b]);
    raw.push_back(parts[b].p);
  }
  Owned joined;
  check(vips_bandjoin(raw.data(), &joined.p, bands, nullptr), "bandjoin");
  // With 3 or 4 bands the image is tagged as colour, otherwise as grey; a band beyond those is
  // then taken as alpha. The copy changes this tag, not the pixels.
  const VipsInterpretation interp = bands >= 3 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W;
  check(vips_copy(joined.p, &out.p, "interpretation", interp, nullptr), "copy");
}

// The CRC-32 that PNG chunks use, one table lookup per byte. The table is built on the first call.
// Empty input gives 0, because the initial value and the final XOR cancel out.
std::uint32_t crc32(const std::string& data) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Appends the value high byte first, as PNG requires: 258 becomes 00 00 01 02.
void put_u32(std::string& s, std::uint32_t v) {
  s += static_cast<char>(v >> 24);
  s += static_cast<char>(v >> 16);
  s += static_cast<char>(v >> 8);
  s += static_cast<char>(v);
}

}  // namespace

std::string noise_png(int width, int height, int bands, double sigma) {
  Owned img;
  noise_image(width, height, bands, sigma, img);
  return save_png(img.p);
}

std::string noise_jpeg(int width, int height, double sigma, int quality) {
  Owned img;
  noise_image(width, height, 3, sigma, img);
  void* buf = nullptr;
  size_t len = 0;
  check(vips_jpegsave_buffer(img.p, &buf, &len, "Q", quality, nullptr), "jpegsave");
  std::string out(static_cast<char*>(buf), len);
  g_free(buf);
  return out;
}

std::string flat_png(int width, int height, int bands) {
  Owned black, lin;
  check(vips_black(&black.p, width, height, "bands", bands, nullptr), "black");
  // Turns each zero sample into 90, including the alpha band when there are 2 or 4 bands. Without
  // "uchar" the result would be floating point.
  check(vips_linear1(black.p, &lin.p, 1.0, 90.0, "uchar", TRUE, nullptr), "linear");
  Owned out;
  check(vips_copy(lin.p, &out.p, "interpretation", bands >= 3 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W,
                  nullptr),
        "copy");
  return save_png(out.p);
}

std::string pad_png(const std::string& png, std::size_t size) {
  if (size < png.size() + 12) throw std::runtime_error("pad_png: target too small");
  // A chunk costs 12 bytes besides its data: length, type and CRC, 4 each. Growing 100 bytes to
  // 150 leaves 38 for data, as 100 + 12 + 38 = 150; a target of 112 gives an empty chunk.
  const std::size_t data_len = size - png.size() - 12;
  std::string chunk;
  put_u32(chunk, static_cast<std::uint32_t>(data_len));
  std::string typed = "prVt" + std::string(data_len, 'x');  // ancillary, private, safe to copy
  chunk += typed;
  // The CRC covers the type and the data, while the length field above counts the data alone.
  put_u32(chunk, crc32(typed));
  // Before IEND, the last 12 bytes.
  return png.substr(0, png.size() - 12) + chunk + png.substr(png.size() - 12);
}

std::string bomb_png(int width, int height) {
  return flat_png(width, height, 3);
}

namespace {

// A flat RGB image of `c`, 8-bit.
void flat_rgb(int w, int h, Rgb c, Owned& out) {
  Owned black, coloured;
  check(vips_black(&black.p, w, h, "bands", 3, nullptr), "black");
  double add[3] = {double(c.r), double(c.g), double(c.b)};
  double mul[3] = {1, 1, 1};
  // Computes 0 * 1 + colour for each band, clipped to 0..255 by the 8-bit output.
  check(vips_linear(black.p, &coloured.p, mul, add, 3, "uchar", TRUE, nullptr), "linear");
  check(vips_copy(coloured.p, &out.p, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr), "copy");
}

// Takes over a buffer from a vips saver: the caller must not use or free it afterwards.
std::string take_buffer(void* buf, size_t len) {
  std::string out(static_cast<char*>(buf), len);
  g_free(buf);
  return out;
}

}  // namespace

std::string half_transparent_png(int width, int height, Rgb hidden, Rgb shown) {
  Owned left, right, rgb, alpha_black, alpha_right, alpha_left, alpha, rgba, out;
  flat_rgb(width / 2, height, hidden, left);
  // The right half takes the odd column: width 5 splits into 2 and 3, so the halves add up to the
  // full width.
  flat_rgb(width - width / 2, height, shown, right);
  // "expand" grows the canvas to hold both halves; otherwise the result would keep the left half's
  // size and lose the right one.
  check(vips_insert(left.p, right.p, &rgb.p, width / 2, 0, "expand", TRUE, nullptr), "insert");
  check(vips_black(&alpha_left.p, width / 2, height, nullptr), "black");
  check(vips_black(&alpha_black.p, width - width / 2, height, nullptr), "black");
  check(vips_linear1(alpha_black.p, &alpha_right.p, 1.0, 255.0, "uchar", TRUE, nullptr), "linear");
  Owned alpha_left8;
  check(vips_cast(alpha_left.p, &alpha_left8.p, VIPS_FORMAT_UCHAR, nullptr), "cast");
  check(vips_insert(alpha_left8.p, alpha_right.p, &alpha.p, width / 2, 0, "expand", TRUE, nullptr), "insert");
  // Colour and alpha are joined without being multiplied, which is why `hidden` survives in the
  // pixels under alpha 0.
  check(vips_bandjoin2(rgb.p, alpha.p, &rgba.p, nullptr), "bandjoin");
  check(vips_copy(rgba.p, &out.p, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr), "copy");
  return save_png(out.p);
}

std::string flat_webp(int width, int height, Rgb colour) {
  Owned img;
  flat_rgb(width, height, colour, img);
  void* buf = nullptr;
  size_t len = 0;
  // Lossless, so the decoded pixels have exactly the requested colour.
  check(vips_webpsave_buffer(img.p, &buf, &len, "lossless", TRUE, nullptr), "webpsave");
  return take_buffer(buf, len);
}

std::string flat_jpeg(int width, int height, Rgb colour, int quality) {
  Owned img;
  flat_rgb(width, height, colour, img);
  void* buf = nullptr;
  size_t len = 0;
  check(vips_jpegsave_buffer(img.p, &buf, &len, "Q", quality, nullptr), "jpegsave");
  return take_buffer(buf, len);
}

std::string flat_png16(int width, int height, Rgb colour) {
  Owned img, wide, out;
  flat_rgb(width, height, colour, img);
  // 257 is 65535 / 255, so the 8-bit range maps exactly onto the 16-bit one: 255 becomes 65535 and
  // 200 becomes 51400. The result is floating point until the cast below.
  check(vips_linear1(img.p, &wide.p, 257.0, 0.0, nullptr), "linear");
  Owned cast;
  check(vips_cast(wide.p, &cast.p, VIPS_FORMAT_USHORT, nullptr), "cast");
  check(vips_copy(cast.p, &out.p, "interpretation", VIPS_INTERPRETATION_RGB16, nullptr), "copy");
  void* buf = nullptr;
  size_t len = 0;
  check(vips_pngsave_buffer(out.p, &buf, &len, "bitdepth", 16, nullptr), "pngsave");
  return take_buffer(buf, len);
}

std::string flat_gif(int width, int height) {
  std::string pattern = (std::filesystem::temp_directory_path() / "marlix-gif-XXXXXX").string();
  // mkstemp fills in the X characters in place, so `name` points into `pattern`, which must stay
  // unchanged while it is used.
  char* name = pattern.data();
  const int fd = ::mkstemp(name);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  ::close(fd);
  // The temporary name has no extension, so the "gif:" prefix tells the program which format to
  // write.
  const std::string target = std::string("gif:") + name;
  // The quotes around the colour matter: an unquoted # could start a shell comment.
  const std::string command = "/usr/bin/convert -size " + std::to_string(width) + "x" + std::to_string(height) +
                              " xc:'#3366cc' " + target + " 2>/dev/null";
  const int rc = std::system(command.c_str());
  std::string bytes;
  if (rc == 0) {
    FILE* f = std::fopen(name, "rb");
    if (f) {
      char buf[4096];
      size_t n = 0;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
      std::fclose(f);
    }
  }
  // Removed before the check below, so a failed conversion leaves no file behind either.
  std::remove(name);
  if (bytes.empty()) throw std::runtime_error("convert could not make a GIF");
  return bytes;
}

std::string photo_like_jpeg(int width, int height, int seed, int quality) {
  Owned parts[3];
  std::vector<VipsImage*> raw;
  for (int b = 0; b < 3; ++b) {
    Owned noise, blurred, ramp, scaled, sum;
    // Mean 0 lets the noise vary around the ramp added later. With seed 1 the bands use 7, 8 and
    // 9, with seed 2 they use 14, 15 and 16, so neighbouring seeds share no band.
    check(vips_gaussnoise(&noise.p, width, height, "mean", 0.0, "sigma", 60.0, "seed", seed * 7 + b, nullptr),
          "gaussnoise");
    check(vips_gaussblur(noise.p, &blurred.p, 2.5, nullptr), "gaussblur");
    check(vips_xyz(&ramp.p, width, height, nullptr), "xyz");
    Owned coordinate;
    // vips_xyz puts x in band 0 and y in band 1: green ramps downwards, red and blue ramp across.
    check(vips_extract_band(ramp.p, &coordinate.p, b == 1 ? 1 : 0, nullptr), "extract_band");
    const double span = b == 1 ? height : width;
    // At width 400, red runs from 48 to 399 * 0.4 + 48 = 207.6. Green and blue start at 58 and 68,
    // which leaves room for the noise before the cast clips.
    check(vips_linear1(coordinate.p, &scaled.p, 160.0 / span, 48.0 + 10 * b, nullptr), "linear");
    check(vips_add(scaled.p, blurred.p, &sum.p, nullptr), "add");
    check(vips_cast(sum.p, &parts[b].p, VIPS_FORMAT_UCHAR, nullptr), "cast");
    raw.push_back(parts[b].p);
  }
  Owned joined, img;
  check(vips_bandjoin(raw.data(), &joined.p, 3, nullptr), "bandjoin");
  check(vips_copy(joined.p, &img.p, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr), "copy");
  void* buf = nullptr;
  size_t len = 0;
  check(vips_jpegsave_buffer(img.p, &buf, &len, "Q", quality, nullptr), "jpegsave");
  return take_buffer(buf, len);
}

}  // namespace marlix::testing
