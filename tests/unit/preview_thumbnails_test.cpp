// Thumbnails and viewer images: cache names, the box fit, the JPEG actually written (read back marker by marker),
// the cache, and every kind of awkward source.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <vips/vips.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <utility>
#include <vector>

#include "image_fixtures.hpp"
#include "imaging/image.hpp"
#include "imaging/pixels.hpp"
#include "json/writer.hpp"
#include "previews/cache.hpp"
#include "previews/commands.hpp"
#include "previews/siphash.hpp"
#include "support/files.hpp"
#include "test_core.hpp"

namespace marlix::testing {
namespace {

namespace fs = std::filesystem;

// What a JPEG file says about itself in its markers.
struct JpegMarkers {
  bool baseline = false;     // SOF0
  bool progressive = false;  // SOF2
  int width = 0, height = 0;
  std::vector<int> sampling;             // H×V byte per component, 0x11 for 1 × 1
  std::array<int, 64> luma{}, chroma{};  // quantisation tables in zigzag order
};

JpegMarkers read_markers(const std::string& j) {
  JpegMarkers m;
  EXPECT_EQ(j.substr(0, 2), "\xFF\xD8");
  std::size_t i = 2;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(j.at(k)); };
  while (i + 4 <= j.size() && byte(i) == 0xFF) {
    const int marker = byte(i + 1);
    const std::size_t length = (byte(i + 2) << 8) | byte(i + 3);
    const std::size_t body = i + 4;
    if (marker == 0xDA) break;  // entropy-coded data follows
    if (marker == 0xDB) {
      for (std::size_t k = body; k < i + 2 + length; k += 65) {
        auto& table = (byte(k) & 0x0F) == 0 ? m.luma : m.chroma;
        EXPECT_EQ(byte(k) >> 4, 0) << "8-bit tables";
        for (int q = 0; q < 64; ++q) table[q] = byte(k + 1 + q);
      }
    }
    if (marker == 0xC0 || marker == 0xC2) {
      (marker == 0xC0 ? m.baseline : m.progressive) = true;
      m.height = (byte(body + 1) << 8) | byte(body + 2);
      m.width = (byte(body + 3) << 8) | byte(body + 4);
      for (int c = 0; c < byte(body + 5); ++c) m.sampling.push_back(byte(body + 6 + 3 * c + 1));
    }
    i += 2 + length;
  }
  return m;
}

// libjpeg's standard tables (natural order) scaled by the quality rule, in zigzag order.
std::array<int, 64> expected_table(bool luma, int quality) {
  static constexpr int kLuma[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
  static constexpr int kChroma[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                      24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                      99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                      99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
  static constexpr int kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                      12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                      35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                      58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
  const int scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
  std::array<int, 64> out{};
  for (int i = 0; i < 64; ++i) {
    const int base = (luma ? kLuma : kChroma)[kZigzag[i]];
    out[i] = std::clamp((base * scale + 50) / 100, 1, 255);
  }
  return out;
}

// The decoded pixel at (x, y) of a JPEG, for colour checks.
std::array<int, 3> pixel_at(const std::string& jpeg, int x, int y) {
  VipsImage* image = nullptr;
  EXPECT_EQ(vips_jpegload_buffer(const_cast<char*>(jpeg.data()), jpeg.size(), &image, nullptr), 0);
  double* values = nullptr;
  int n = 0;
  EXPECT_EQ(vips_getpoint(image, &values, &n, x, y, nullptr), 0);
  std::array<int, 3> out{static_cast<int>(values[0]), static_cast<int>(values[1]), static_cast<int>(values[2])};
  g_free(values);
  g_object_unref(image);
  return out;
}

void expect_colour(const std::array<int, 3>& got, Rgb want, const std::string& where) {
  EXPECT_NEAR(got[0], want.r, 6) << where;
  EXPECT_NEAR(got[1], want.g, 6) << where;
  EXPECT_NEAR(got[2], want.b, 6) << where;
}

class PreviewTest : public ::testing::Test {
 protected:
  Core& core() { return t_.core; }
  fs::path write(const std::string& name, const std::string& bytes) {
    const fs::path p = t_.dir / ("src/" + name);
    fs::create_directories(p.parent_path());
    auto st = files::write_file_bytes(p, bytes);
    EXPECT_TRUE(st) << st.error();
    return p;
  }
  fs::path cache_dir() const { return *t_.core.settings.dirs.cache / "preview-thumbnails"; }
  Result<std::string> thumbnail(const fs::path& p) {
    auto r = previews::preview_thumbnail(core(), p.string());
    if (!r) return fail(r.error());
    return r->get<std::string>();
  }
  Result<json::Value> viewer(const fs::path& p) { return previews::preview_viewer_image(core(), p.string()); }

  TestCore t_;
};

TEST(PreviewCacheNames, SipHash13WithZeroKeysAndTheHashedFields) {
  // Expected values from CPython's siphash13 string hash with PYTHONHASHSEED=0 (zero keys).
  EXPECT_EQ(previews::siphash13("a"), 0x407448d2b89b1813ull);
  EXPECT_EQ(previews::siphash13("abcdefgh"), 0x3f7b849c0b8e35eaull);
  EXPECT_EQ(previews::siphash13("hello, siphash-1-3 with zero keys"), 0x6c4213f588ca7435ull);
  std::string counting;
  for (int i = 0; i < 64; ++i) counting.push_back(static_cast<char>(i));
  EXPECT_EQ(previews::siphash13(counting), 0x75e05fd5bbc870c6ull);

  const previews::SourceStamp stamp{12345, 1700000000, 123456789};
  EXPECT_EQ(previews::thumbnail_cache_file_name("/photos/海边/a.png", stamp), "ffcebb0b42892700.jpg");
  EXPECT_EQ(previews::viewer_cache_file_name("/photos/海边/a.png", stamp), "viewer-fd90643d99593cb1.jpg");
  // Any change of path text, size or time is a new name.
  const std::string base = previews::thumbnail_cache_file_name("/p/a.png", {1, 2, 3});
  for (const auto& other : {previews::thumbnail_cache_file_name("/p//a.png", {1, 2, 3}),
                            previews::thumbnail_cache_file_name("/p/a.png", {2, 2, 3}),
                            previews::thumbnail_cache_file_name("/p/a.png", {1, 3, 3}),
                            previews::thumbnail_cache_file_name("/p/a.png", {1, 2, 4})}) {
    EXPECT_NE(other, base);
  }
}

TEST(PreviewFit, BoxGeometry) {
  struct Case {
    int w, h, box, ew, eh;
  } cases[] = {
      {4000, 3000, 512, 512, 384}, {100, 50, 512, 512, 256}, {3, 10000, 512, 1, 512}, {512, 512, 512, 512, 512},
      {4097, 10, 4096, 4096, 10},  {1, 1, 512, 512, 512},    {1000, 3, 512, 512, 2},  {1001, 1, 512, 512, 1},
  };
  for (const auto& c : cases) {
    const auto fit = imaging::fit_into_box(c.w, c.h, c.box);
    EXPECT_EQ(fit, (imaging::Size{c.ew, c.eh})) << c.w << "x" << c.h << " into " << c.box;
  }
}

TEST(PreviewFit, BoxSamplingAveragesCoveredPixelsAndMixesWhenGrowing) {
  // 4 × 2 source, one row of 0, 100, 200, 40 and one of 20, 60, 0, 80 (grey in all channels).
  imaging::RgbPixels in;
  in.width = 4;
  in.height = 2;
  in.data.reset(static_cast<std::uint8_t*>(g_malloc(in.byte_size())));
  const int values[8] = {0, 100, 200, 40, 20, 60, 0, 80};
  for (int i = 0; i < 8; ++i) std::fill_n(in.data.get() + 3 * i, 3, static_cast<std::uint8_t>(values[i]));
  const auto grey = [](const imaging::RgbPixels& p, int x, int y) { return int(p.data.get()[(y * p.width + x) * 3]); };

  const auto halves = imaging::box_resample(in, 2, 1);  // each output pixel covers a 2 × 2 block
  EXPECT_EQ(grey(halves, 0, 0), 45);                    // (0 + 100 + 20 + 60) / 4
  EXPECT_EQ(grey(halves, 1, 0), 80);                    // (200 + 40 + 0 + 80) / 4
  const auto third = imaging::box_resample(in, 3, 2);   // 4/3 source pixels per output pixel
  EXPECT_EQ(grey(third, 0, 0), 25);                     // (0 × 1 + 100 × 1/3) / (4/3)
  EXPECT_EQ(grey(third, 1, 0), 150);                    // (100 × 2/3 + 200 × 2/3) / (4/3)
  const auto same = imaging::box_resample(in, 4, 2);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(grey(same, i % 4, i / 4), values[i]);
  const auto grown = imaging::box_resample(in, 8, 2);  // centres at 0.25 and 0.75 of each source pixel
  EXPECT_EQ(grey(grown, 0, 0), 0);                     // clamped at the edge
  EXPECT_EQ(grey(grown, 1, 0), 25);                    // 0 × 0.75 + 100 × 0.25
  EXPECT_EQ(grey(grown, 2, 0), 75);
  EXPECT_EQ(grey(grown, 7, 1), 80);
}

// The weights of one side as the fit defines them: the covered share of each source pixel when shrinking, the two
// source pixels around the centre mixed by its position when growing.
std::vector<std::vector<std::pair<int, double>>> side_weights(int in, int out) {
  std::vector<std::vector<std::pair<int, double>>> all(out);
  const double scale = static_cast<double>(in) / out;
  for (int i = 0; i < out; ++i) {
    if (out <= in) {
      for (int k = 0; k < in; ++k) {
        const double cover = std::min(k + 1.0, (i + 1) * scale) - std::max<double>(k, i * scale);
        if (cover > 0) all[i].push_back({k, cover / scale});
      }
    } else {
      const double pos = std::clamp((i + 0.5) * scale - 0.5, 0.0, in - 1.0);
      const int first = static_cast<int>(pos);
      all[i].push_back({first, 1 - (pos - first)});
      if (first + 1 < in) all[i].push_back({first + 1, pos - first});
    }
  }
  return all;
}

TEST(PreviewFit, BoxSamplingMatchesTheAreaAverageAtEverySpan) {
  // Noise, so that a wrong tap shows; spans of 1 to 5 source pixels per output pixel, growing sides, one-pixel
  // sides, and widths where the last taps sit against the right edge.
  struct Case {
    int in_w, in_h, out_w, out_h;
  } cases[] = {{1000, 750, 512, 384}, {37, 23, 10, 7}, {9, 9, 4, 4},    {5, 3, 5, 3},    {3, 2, 7, 5},
               {1, 1, 3, 3},          {640, 1, 3, 1},  {2, 400, 1, 97}, {13, 11, 12, 3}, {100, 50, 512, 256}};
  std::uint32_t seed = 12345;
  for (const auto& c : cases) {
    imaging::RgbPixels in;
    in.width = c.in_w;
    in.height = c.in_h;
    in.data.reset(static_cast<std::uint8_t*>(g_malloc(in.byte_size())));
    for (std::size_t i = 0; i < in.byte_size(); ++i) {
      seed = seed * 1664525u + 1013904223u;
      in.data.get()[i] = static_cast<std::uint8_t>(seed >> 24);
    }
    const auto out = imaging::box_resample(in, c.out_w, c.out_h);
    const auto rows = side_weights(c.in_h, c.out_h);
    const auto cols = side_weights(c.in_w, c.out_w);
    int worst = 0;
    for (int y = 0; y < c.out_h; ++y) {
      for (int x = 0; x < c.out_w; ++x) {
        for (int band = 0; band < 3; ++band) {
          double want = 0;
          for (const auto& [sy, wy] : rows[y]) {
            for (const auto& [sx, wx] : cols[x]) want += wy * wx * in.data.get()[(sy * c.in_w + sx) * 3 + band];
          }
          const int got = out.data.get()[(y * c.out_w + x) * 3 + band];
          worst = std::max(worst, std::abs(got - static_cast<int>(std::lround(want))));
        }
      }
    }
    EXPECT_LE(worst, 1) << c.in_w << "x" << c.in_h << " to " << c.out_w << "x" << c.out_h;
  }
}

TEST_F(PreviewTest, ThumbnailIsABaselineJpegAtQ82WithoutChromaSubsamplingInTheFittedSize) {
  struct Case {
    std::string name, bytes;
    int w, h;
  } cases[] = {
      {"wide.png", flat_png(4000, 3000, 3), 512, 384},
      {"small.png", flat_png(100, 50, 3), 512, 256},
      {"thin.png", flat_png(3, 10000, 3), 1, 512},
      {"photo.jpg", photo_like_jpeg(4000, 3000, 1), 512, 384},
      {"photo-odd.jpg", photo_like_jpeg(2999, 2001, 2), 512, 342},
  };
  for (const auto& c : cases) {
    const auto out = thumbnail(write(c.name, c.bytes));
    ASSERT_TRUE(out) << c.name << ": " << out.error();
    EXPECT_EQ(fs::path(*out).parent_path(), cache_dir()) << c.name;
    const auto jpeg = read_text_file(*out);
    const auto m = read_markers(jpeg);
    EXPECT_TRUE(m.baseline && !m.progressive) << c.name;
    EXPECT_EQ(m.width, c.w) << c.name;
    EXPECT_EQ(m.height, c.h) << c.name;
    EXPECT_EQ(m.sampling, (std::vector<int>{0x11, 0x11, 0x11})) << c.name;
    EXPECT_EQ(m.luma, expected_table(true, 82)) << c.name;
    EXPECT_EQ(m.chroma, expected_table(false, 82)) << c.name;
  }
}

TEST_F(PreviewTest, EncodingWritesTheBytesOfLibvipsSaverWithTheThumbnailSettings) {
  // The JPEG is made by libjpeg directly; it must stay byte for byte what vips_jpegsave_buffer makes of the same
  // pixels with the settings the cache's files have always had, at every size and both qualities.
  auto photo = imaging::decode_rgb8(photo_like_jpeg(512, 384, 5));
  ASSERT_TRUE(photo) << photo.error();
  std::vector<imaging::RgbPixels> images;
  images.push_back(std::move(photo->pixels));
  std::uint32_t seed = 7;
  for (const auto& [w, h] : {std::pair{1, 1}, {7, 5}, {17, 33}, {1, 512}, {512, 1}, {300, 200}}) {
    imaging::RgbPixels p;
    p.width = w;
    p.height = h;
    p.data.reset(static_cast<std::uint8_t*>(g_malloc(p.byte_size())));
    for (std::size_t i = 0; i < p.byte_size(); ++i) {
      seed = seed * 1664525u + 1013904223u;
      p.data.get()[i] = static_cast<std::uint8_t>(seed >> 24);
    }
    images.push_back(std::move(p));
  }
  for (const auto& p : images) {
    for (const int quality : {previews::kThumbnailQuality, previews::kViewerQuality}) {
      VipsImage* wrapped =
          vips_image_new_from_memory(p.data.get(), p.byte_size(), p.width, p.height, 3, VIPS_FORMAT_UCHAR);
      ASSERT_NE(wrapped, nullptr);
      void* buffer = nullptr;
      size_t length = 0;
      ASSERT_EQ(vips_jpegsave_buffer(wrapped, &buffer, &length, "Q", quality, "subsample_mode",
                                     VIPS_FOREIGN_SUBSAMPLE_OFF, "interlace", FALSE, "strip", TRUE, nullptr),
                0);
      const std::string by_libvips(static_cast<const char*>(buffer), length);
      g_free(buffer);
      g_object_unref(wrapped);
      const auto ours = imaging::encode_jpeg(p, quality);
      ASSERT_TRUE(ours) << ours.error();
      EXPECT_TRUE(*ours == by_libvips) << p.width << "x" << p.height << " at Q" << quality << ": " << ours->size()
                                       << " bytes against " << by_libvips.size();
    }
  }
}

TEST_F(PreviewTest, EachFixtureAnswersAsItShould) {
  const Rgb hidden{200, 30, 40}, shown{10, 200, 50};
  const std::string photo = photo_like_jpeg(600, 400, 3);
  struct Case {
    std::string name, bytes;
    std::string thumbnail_error;  // empty: a thumbnail is made
    std::string viewer_error;     // empty: the source itself is shown
  } cases[] = {
      {"alpha.png", half_transparent_png(64, 32, hidden, shown), "", ""},
      {"photo.jpg", photo, "", ""},
      {"flat.webp", flat_webp(80, 40, {90, 120, 30}), "", ""},
      {"deep.png", flat_png16(40, 20, {120, 60, 200}), "", ""},
      {"a.gif", flat_gif(30, 20), "图片解码失败: ", "读取图片尺寸失败: "},
      {"cut.jpg", photo.substr(0, photo.size() / 2), "图片解码失败: ", ""},
      {"bomb.png", bomb_png(16000, 12000), "图片解码失败: decoding needs", "图片解码失败: decoding needs"},
      {"fake.png", "not an image at all", "图片解码失败: ", "读取图片尺寸失败: the file does not hold a valid PNG"},
      {"png-named.jpg", flat_png(30, 20, 3), "", ""},
      {"a.txt", flat_png(30, 20, 3), "不是支持的图片文件", "不是支持的图片文件"},
  };
  for (const auto& c : cases) {
    const fs::path source = write(c.name, c.bytes);
    const auto thumb = thumbnail(source);
    if (c.thumbnail_error.empty()) {
      EXPECT_TRUE(thumb) << c.name << ": " << thumb.error();
    } else {
      ASSERT_FALSE(thumb) << c.name;
      EXPECT_EQ(thumb.error().rfind(c.thumbnail_error, 0), 0u) << c.name << ": " << thumb.error();
    }
    const auto view = viewer(source);
    if (c.viewer_error.empty()) {
      ASSERT_TRUE(view) << c.name << ": " << view.error();
      EXPECT_EQ((*view)["path"], source.string()) << c.name;
      EXPECT_EQ((*view)["is_original"], true) << c.name;
    } else {
      ASSERT_FALSE(view) << c.name;
      EXPECT_EQ(view.error().rfind(c.viewer_error, 0), 0u) << c.name << ": " << view.error();
    }
  }
  // Transparent pixels keep their own colour: alpha is dropped, not blended onto a background.
  const auto alpha = read_text_file(*thumbnail(t_.dir / "src/alpha.png"));
  expect_colour(pixel_at(alpha, 100, 128), hidden, "transparent half");
  expect_colour(pixel_at(alpha, 400, 128), shown, "opaque half");
  expect_colour(pixel_at(read_text_file(*thumbnail(t_.dir / "src/deep.png")), 10, 10), {120, 60, 200}, "16-bit");
  expect_colour(pixel_at(read_text_file(*thumbnail(t_.dir / "src/flat.webp")), 10, 10), {90, 120, 30}, "WebP");
  // Nothing of the failures was left in the cache: three sources made one file each (photo, alpha, … ).
  std::size_t files_in_cache = 0;
  for (const auto& e : fs::directory_iterator(cache_dir())) {
    EXPECT_EQ(e.path().extension(), ".jpg") << e.path();
    ++files_in_cache;
  }
  EXPECT_EQ(files_in_cache, 5u);
}

TEST_F(PreviewTest, TruncatedFilesFailEveryTime) {
  // libvips' thread pool can lose a loader's error, so that a truncated file sometimes "decodes" with grey rows;
  // the decoders pull pixels on one thread and must refuse such a file on every attempt.
  const std::string png = noise_png(600, 400, 3, 20);
  const std::string jpeg = photo_like_jpeg(600, 400, 4);
  const std::string cut_png = png.substr(0, png.size() - 40);
  const std::string cut_jpeg = jpeg.substr(0, jpeg.size() - 40);
  int decoded = 0;
  for (int i = 0; i < 20; ++i) {
    decoded += imaging::decode_rgb8(cut_png).has_value() + imaging::decode_rgb8(cut_jpeg).has_value() +
               imaging::decode(cut_png).has_value() + imaging::decode(cut_jpeg).has_value();
  }
  // The same from an open file, which the decoder reads as it goes (the JPEG shrunk on load as for a thumbnail).
  const auto cut_files = {files::open_regular_file(write("cut-file.png", cut_png)),
                          files::open_regular_file(write("cut-file.jpg", cut_jpeg))};
  for (const auto& file : cut_files) {
    ASSERT_TRUE(file) << file.error().text;
    for (int i = 0; i < 20; ++i)
      decoded += imaging::decode_rgb8_file(file->fd(), imaging::kDecodeLimitBytes, 128).has_value();
  }
  EXPECT_EQ(decoded, 0);
  const auto whole = files::open_regular_file(write("whole.jpg", jpeg));
  ASSERT_TRUE(whole);
  const auto from_file = imaging::decode_rgb8_file(whole->fd(), imaging::kDecodeLimitBytes, 128);
  ASSERT_TRUE(from_file) << from_file.error();
  EXPECT_EQ(from_file->original, (imaging::Size{600, 400}));
  EXPECT_EQ(from_file->pixels.width, 150);
  EXPECT_TRUE(imaging::decode_rgb8(png));
  EXPECT_TRUE(imaging::decode(jpeg));
  const auto thumb = thumbnail(write("cut.png", cut_png));
  ASSERT_FALSE(thumb);
  EXPECT_EQ(thumb.error().rfind("图片解码失败: ", 0), 0u) << thumb.error();
}

TEST_F(PreviewTest, AFileReadInPiecesDecodesAsItsBytesDo) {
  // The decoder reads an open file in pieces of 256 KiB, and a JPEG twice (its header, then at the scale it is
  // shrunk on load): files of several pieces decode to exactly the pixels of the same bytes in memory.
  struct Case {
    std::string name, bytes;
    std::optional<int> fit_box;
  } cases[] = {
      {"noise.png", noise_png(700, 500, 3, 60), std::nullopt},
      {"noise.jpg", noise_jpeg(1500, 1100, 60, 95), 512},
      {"photo.jpg", photo_like_jpeg(3000, 2000, 6), 512},
      {"photo-full.jpg", photo_like_jpeg(1600, 1200, 7), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_GT(c.bytes.size(), 300u * 1024) << c.name << " must span pieces: " << c.bytes.size() << " bytes";
    const auto from_memory = imaging::decode_rgb8(c.bytes, imaging::kDecodeLimitBytes, c.fit_box);
    ASSERT_TRUE(from_memory) << c.name << ": " << from_memory.error();
    const auto file = files::open_regular_file(write(c.name, c.bytes));
    ASSERT_TRUE(file) << file.error().text;
    const auto from_file = imaging::decode_rgb8_file(file->fd(), imaging::kDecodeLimitBytes, c.fit_box);
    ASSERT_TRUE(from_file) << c.name << ": " << from_file.error();
    EXPECT_EQ(from_file->original, from_memory->original) << c.name;
    ASSERT_EQ(from_file->pixels.byte_size(), from_memory->pixels.byte_size()) << c.name;
    EXPECT_EQ(std::memcmp(from_file->pixels.data.get(), from_memory->pixels.data.get(), from_file->pixels.byte_size()),
              0)
        << c.name;
  }
}

TEST_F(PreviewTest, TheFitMadeBesideTheDecodeIsTheFitOfTheWholeDecode) {
  // The fit reads each strip of 64 rows as the decode hands it over, so each output row must wait for the last
  // source row it reads: shrunk on load or not, many source rows per output row or a fraction of one, one strip or
  // many, a last strip cut short.
  struct Case {
    std::string name, bytes;
    int box;
  } cases[] = {
      {"photo.jpg", photo_like_jpeg(3000, 2000, 8), 512},    // 1/4 on load: 750 × 500, fitted 512 × 341
      {"odd.jpg", noise_jpeg(1023, 999, 60, 90), 128},       // 1/4 on load: 255 × 249 (whole blocks), 128 × 125
      {"viewer.jpg", photo_like_jpeg(4100, 1000, 9), 4096},  // not shrunk on load: 1/2 would miss the fit
      {"noise.png", noise_png(700, 500, 3, 60), 512},
      {"tall.png", noise_png(3, 5000, 1, 60), 512},   // grey, some ten source rows per output row
      {"small.png", noise_png(100, 50, 4, 60), 512},  // one strip, grown; alpha dropped
  };
  for (const auto& c : cases) {
    const auto file = files::open_regular_file(write(c.name, c.bytes));
    ASSERT_TRUE(file) << file.error().text;
    const auto whole = imaging::decode_rgb8_file(file->fd(), imaging::kDecodeLimitBytes, c.box);
    ASSERT_TRUE(whole) << c.name << ": " << whole.error();
    const auto fit = imaging::fit_into_box(whole->original.width, whole->original.height, c.box);
    const auto want = imaging::box_resample(whole->pixels, fit.width, fit.height);
    // Again and again: a row read before the decode wrote it shows only when the fit overtakes the decode.
    for (int i = 0; i < 5; ++i) {
      const auto fitted = imaging::decode_fitted_rgb8_file(file->fd(), imaging::kDecodeLimitBytes, c.box);
      ASSERT_TRUE(fitted) << c.name << ": " << fitted.error();
      EXPECT_EQ(fitted->original, whole->original) << c.name;
      ASSERT_EQ((imaging::Size{fitted->pixels.width, fitted->pixels.height}), fit) << c.name;
      EXPECT_EQ(std::memcmp(fitted->pixels.data.get(), want.data.get(), want.byte_size()), 0) << c.name;
    }
  }
}

// The JPEG `jpeg` written again by libvips at Q90 with one more saver option (an int, a boolean or an enum).
std::string resaved(const std::string& jpeg, const char* option, int value) {
  VipsImage* image = nullptr;
  EXPECT_EQ(vips_jpegload_buffer(const_cast<char*>(jpeg.data()), jpeg.size(), &image, nullptr), 0);
  void* buffer = nullptr;
  size_t length = 0;
  EXPECT_EQ(vips_jpegsave_buffer(image, &buffer, &length, "Q", 90, option, value, nullptr), 0);
  std::string out(static_cast<const char*>(buffer), length);
  g_free(buffer);
  g_object_unref(image);
  return out;
}

// The JPEG `jpeg` turned into another colour space by libvips and written again.
std::string recoloured(const std::string& jpeg, VipsInterpretation space) {
  VipsImage* image = nullptr;
  EXPECT_EQ(vips_jpegload_buffer(const_cast<char*>(jpeg.data()), jpeg.size(), &image, nullptr), 0);
  VipsImage* other = nullptr;
  EXPECT_EQ(vips_colourspace(image, &other, space, nullptr), 0);
  void* buffer = nullptr;
  size_t length = 0;
  EXPECT_EQ(vips_jpegsave_buffer(other, &buffer, &length, "Q", 90, nullptr), 0);
  std::string out(static_cast<const char*>(buffer), length);
  g_free(buffer);
  g_object_unref(other);
  g_object_unref(image);
  return out;
}

// The thumbnail path's decode, or its failure, against the libvips loader's pixels fitted the same way.
struct DecodeParity {
  bool both_fail = false;
  bool same_pixels = false;
  std::string texts;  // both outcomes, for the failure messages
};

DecodeParity decode_parity(const files::RegularFile& file, int box) {
  const auto whole = imaging::decode_rgb8_file(file.fd(), imaging::kDecodeLimitBytes, box);
  const auto fitted = imaging::decode_fitted_rgb8_file(file.fd(), imaging::kDecodeLimitBytes, box);
  DecodeParity p;
  p.texts = "libvips: " + (whole ? std::string("decoded") : whole.error()) +
            "; beside the fit: " + (fitted ? std::string("decoded") : fitted.error());
  p.both_fail = !whole && !fitted;
  if (!whole || !fitted) return p;
  const auto fit = imaging::fit_into_box(whole->original.width, whole->original.height, box);
  const auto want = imaging::box_resample(whole->pixels, fit.width, fit.height);
  p.same_pixels = fitted->original == whole->original && fitted->pixels.width == fit.width &&
                  fitted->pixels.height == fit.height &&
                  std::memcmp(fitted->pixels.data.get(), want.data.get(), want.byte_size()) == 0;
  return p;
}

TEST_F(PreviewTest, EveryKindOfJpegDecodesToTheLibvipsLoadersPixels) {
  // Most JPEGs reach the thumbnail path's own libjpeg decoder, the rest libvips: each kind, at each scale on load,
  // gives the pixels of libvips' loader. The boxes fit 1600 × 1200 to its own size at 1/1, 1/2, 1/4 and 1/8, so
  // that every decoded pixel shows as it is; odd sides show the crop to whole blocks.
  const std::string photo = photo_like_jpeg(1600, 1200, 11);
  const std::string odd = photo_like_jpeg(1001, 999, 12);
  const std::pair<std::string, std::string> kinds[] = {
      {"4-4-4.jpg", photo},
      {"4-2-0.jpg", resaved(photo, "subsample_mode", VIPS_FOREIGN_SUBSAMPLE_ON)},
      {"progressive.jpg", resaved(photo, "interlace", TRUE)},
      {"restarts.jpg", resaved(photo, "restart_interval", 3)},
      {"optimized.jpg", resaved(photo, "optimize_coding", TRUE)},
      {"grey.jpg", recoloured(photo, VIPS_INTERPRETATION_B_W)},
      {"cmyk.jpg", recoloured(photo, VIPS_INTERPRETATION_CMYK)},
      {"odd-4-4-4.jpg", odd},
      {"odd-4-2-0.jpg", resaved(odd, "subsample_mode", VIPS_FOREIGN_SUBSAMPLE_ON)},
  };
  for (const auto& [name, bytes] : kinds) {
    const auto file = files::open_regular_file(write(name, bytes));
    ASSERT_TRUE(file) << file.error().text;
    for (const int box : {1600, 800, 400, 200, 97}) {
      const auto p = decode_parity(*file, box);
      EXPECT_TRUE(p.same_pixels) << name << " into " << box << ": " << p.texts;
    }
  }
}

TEST_F(PreviewTest, DamagedJpegsFailOrDecodeAsTheLibvipsLoaderDoes) {
  // Cut short, the data fails, in the first strip, half-way or in the last rows (the fit, waiting for rows that
  // never come, must end); damage libjpeg only warns about decodes to the same pixels as in libvips; every attempt
  // alike. Progressive files are read whole before their first row, CMYK goes through libvips.
  const std::string photo = photo_like_jpeg(3000, 2000, 10);
  const std::string progressive = resaved(photo, "interlace", TRUE);
  const std::string cmyk = recoloured(photo, VIPS_INTERPRETATION_CMYK);
  const std::string png = noise_png(700, 500, 3, 20);
  struct Case {
    std::string name, bytes;
    bool fails;
  } cases[] = {
      {"first-strip.jpg", photo.substr(0, 2000), true},
      {"half.jpg", photo.substr(0, photo.size() / 2), true},
      {"last-rows.jpg", photo.substr(0, photo.size() - 40), true},
      {"half-progressive.jpg", progressive.substr(0, progressive.size() / 2), true},
      {"half-cmyk.jpg", cmyk.substr(0, cmyk.size() / 2), true},
      {"half.png", png.substr(0, png.size() / 2), true},
      {"last-rows.png", png.substr(0, png.size() - 40), true},
      {"header-only.jpg", photo.substr(0, 300), true},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // Bytes of the entropy-coded data overwritten at spread places: libjpeg warns of corrupt data and goes on.
  for (int k = 1; k <= 6; ++k) {
    std::string damaged = photo;
    const std::size_t at = photo.size() * k / 8;
    for (std::size_t i = at; i < at + 16; ++i) damaged[i] = static_cast<char>(damaged[i] ^ (0x35 + 7 * i));
    all.push_back({"damaged-" + std::to_string(k) + ".jpg", damaged, false});
  }
  for (const auto& c : all) {
    const auto file = files::open_regular_file(write(c.name, c.bytes));
    ASSERT_TRUE(file) << file.error().text;
    for (int i = 0; i < 5; ++i) {
      const auto p = decode_parity(*file, 512);
      if (c.fails) {
        EXPECT_TRUE(p.both_fail) << c.name << ": " << p.texts;
      } else {
        EXPECT_TRUE(p.same_pixels) << c.name << ": " << p.texts;
      }
    }
  }
}

TEST_F(PreviewTest, TheCacheIsReusedUntilTheSourceChanges) {
  const fs::path source = write("a.png", flat_png(300, 200, 3));
  const auto first = thumbnail(source);
  ASSERT_TRUE(first) << first.error();
  struct stat before {};
  ASSERT_EQ(::stat(first->c_str(), &before), 0);
  // The second call answers the same file without writing it again.
  const auto second = thumbnail(source);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  struct stat after {};
  ASSERT_EQ(::stat(second->c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  // A touched source has a new name; the old file stays.
  const auto later = fs::last_write_time(source) + std::chrono::seconds(5);
  fs::last_write_time(source, later);
  const auto touched = thumbnail(source);
  ASSERT_TRUE(touched);
  EXPECT_NE(*touched, *first);
  EXPECT_TRUE(fs::exists(*first));
  // The same file under another spelling of its path is another entry too.
  const auto respelled = thumbnail(t_.dir / "src/./a.png");
  ASSERT_TRUE(respelled);
  EXPECT_NE(*respelled, *touched);
  // A cache file is trusted by its name alone.
  write_text_file(*touched, "anything");
  EXPECT_EQ(*thumbnail(source), *touched);
  EXPECT_EQ(read_text_file(*touched), "anything");
}

TEST_F(PreviewTest, ViewerImagesOnlyForSourcesOverTheLimit) {
  const fs::path square = write("square.png", flat_png(4096, 4096, 3));
  const auto same = viewer(square);
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(json::write(*same), R"({"path":")" + square.string() +
                                    R"(","width":4096,"height":4096,"original_width":4096,"original_height":4096,)"
                                    R"("is_original":true})");
  EXPECT_FALSE(fs::exists(cache_dir() / "viewer-")) << "nothing cached";

  const fs::path wide = write("wide.png", flat_png(4097, 10, 3));
  const auto made = viewer(wide);
  ASSERT_TRUE(made) << made.error();
  const std::string path = (*made)["path"].get<std::string>();
  EXPECT_EQ(fs::path(path).filename().string().rfind("viewer-", 0), 0u);
  EXPECT_EQ(json::write(*made), R"({"path":")" + path +
                                    R"(","width":4096,"height":10,"original_width":4097,"original_height":10,)"
                                    R"("is_original":false})");
  const auto m = read_markers(read_text_file(path));
  EXPECT_TRUE(m.baseline);
  EXPECT_EQ(m.width, 4096);
  EXPECT_EQ(m.height, 10);
  EXPECT_EQ(m.sampling, (std::vector<int>{0x11, 0x11, 0x11}));
  EXPECT_EQ(m.luma, expected_table(true, 88));
  EXPECT_EQ(m.chroma, expected_table(false, 88));
  // From the cache: its size is read back; a cache file that is no JPEG answers 4096 × 4096.
  EXPECT_EQ(json::write(*viewer(wide)), json::write(*made));
  write_text_file(path, "damaged");
  const auto damaged = viewer(wide);
  ASSERT_TRUE(damaged);
  EXPECT_EQ((*damaged)["width"], 4096);
  EXPECT_EQ((*damaged)["height"], 4096);
  EXPECT_EQ((*damaged)["original_width"], 4097);
}

TEST_F(PreviewTest, MissingSourcesAndTheirTexts) {
  for (const std::string p : {"", "/nonexistent/a.png"}) {
    EXPECT_EQ(previews::preview_thumbnail(core(), p).error(), "图片文件不存在");
    EXPECT_EQ(previews::preview_viewer_image(core(), p).error(), "图片文件不存在");
  }
  fs::create_directories(t_.dir / "folder.png");
  EXPECT_EQ(thumbnail(t_.dir / "folder.png").error(), "图片文件不存在");
  // A FIFO named like an image is not a file to read: reading it would block.
  const fs::path fifo = t_.dir / "pipe.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(thumbnail(fifo).error(), "图片文件不存在");
  EXPECT_EQ(viewer(fifo).error(), "图片文件不存在");
}

TEST_F(PreviewTest, ClearCacheAndFileExists) {
  // Never made before: made, emptied, made again.
  ASSERT_FALSE(fs::exists(cache_dir()));
  auto cleared = previews::clear_preview_cache(core());
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_TRUE(cleared->is_null());
  EXPECT_TRUE(fs::is_directory(cache_dir()));
  const fs::path source = write("a.png", flat_png(30, 20, 3));
  ASSERT_TRUE(thumbnail(source));
  fs::create_directories(cache_dir() / "stray/deeper");
  ASSERT_TRUE(previews::clear_preview_cache(core()));
  EXPECT_TRUE(fs::is_directory(cache_dir()));
  EXPECT_TRUE(fs::is_empty(cache_dir()));

  fs::create_directories(t_.dir / "dir.png");
  ASSERT_EQ(::mkfifo((t_.dir / "fifo.png").c_str(), 0600), 0);
  fs::create_symlink(source, t_.dir / "link.png");
  fs::create_symlink(t_.dir / "gone.png", t_.dir / "dangling.png");
  write_text_file(t_.dir / "notes.txt", "x");
  const std::pair<std::string, bool> cases[] = {
      {source.string(), true},
      {(t_.dir / "notes.txt").string(), true},
      {(t_.dir / "link.png").string(), true},
      {(t_.dir / "dir.png").string(), false},
      {(t_.dir / "missing.png").string(), false},
      {(t_.dir / "dangling.png").string(), false},
      {(t_.dir / "fifo.png").string(), false},
      {"", false},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(*previews::local_image_file_exists(core(), path), expected) << path;
  }
}

}  // namespace
}  // namespace marlix::testing
