#include "image_fixtures.hpp"

#include <vips/vips.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace marlix::testing {
namespace {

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
  g_free(buf);
  return out;
}

// One 8-bit band of noise; `seed` varies the pattern between bands.
void noise_band(int w, int h, double sigma, int seed, Owned& out) {
  Owned n, c;
  check(vips_gaussnoise(&n.p, w, h, "mean", 128.0, "sigma", sigma, "seed", seed, nullptr), "gaussnoise");
  check(vips_cast(n.p, &out.p, VIPS_FORMAT_UCHAR, nullptr), "cast");
}

void noise_image(int w, int h, int bands, double sigma, Owned& out) {
  std::vector<Owned> parts(bands);
  std::vector<VipsImage*> raw;
  for (int b = 0; b < bands; ++b) {
    noise_band(w, h, sigma, 17 + b, parts[b]);
    raw.push_back(parts[b].p);
  }
  Owned joined;
  check(vips_bandjoin(raw.data(), &joined.p, bands, nullptr), "bandjoin");
  const VipsInterpretation interp = bands >= 3 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W;
  check(vips_copy(joined.p, &out.p, "interpretation", interp, nullptr), "copy");
}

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
  check(vips_linear1(black.p, &lin.p, 1.0, 90.0, "uchar", TRUE, nullptr), "linear");
  Owned out;
  check(vips_copy(lin.p, &out.p, "interpretation", bands >= 3 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W,
                  nullptr),
        "copy");
  return save_png(out.p);
}

std::string pad_png(const std::string& png, std::size_t size) {
  if (size < png.size() + 12) throw std::runtime_error("pad_png: target too small");
  const std::size_t data_len = size - png.size() - 12;
  std::string chunk;
  put_u32(chunk, static_cast<std::uint32_t>(data_len));
  std::string typed = "prVt" + std::string(data_len, 'x');  // ancillary, private, safe to copy
  chunk += typed;
  put_u32(chunk, crc32(typed));
  // Before IEND, the last 12 bytes.
  return png.substr(0, png.size() - 12) + chunk + png.substr(png.size() - 12);
}

std::string bomb_png(int width, int height) { return flat_png(width, height, 3); }

}  // namespace marlix::testing
