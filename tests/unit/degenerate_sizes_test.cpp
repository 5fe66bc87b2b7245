// Images of one pixel or one very long side through every routine that hands sizes to libvips: libvips aborts
// the whole process on a size it cannot make, so each routine must answer an image of a valid size (or its own
// failure) for every one of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "image_fixtures.hpp"
#include "imaging/image.hpp"
#include "imaging/pixels.hpp"
#include "imaging/vips_session.hpp"
#include "recording_diagnostics.hpp"
#include "upload/prepare.hpp"

namespace marlix {
namespace {

using imaging::Size;
using upload::PixelSize;

struct Shape {
  int width, height;
};
constexpr Shape kShapes[] = {{1, 1}, {1, 5000}, {5000, 1}, {7, 20000}, {20000, 7}};

struct Fixture {
  std::string label;
  Shape shape;
  std::string bytes;
};

std::vector<Fixture> fixtures() {
  std::vector<Fixture> out;
  for (const Shape s : kShapes) {
    const std::string size = std::to_string(s.width) + "x" + std::to_string(s.height);
    out.push_back({size + ".png", s, testing::flat_png(s.width, s.height, 3)});
    out.push_back({size + ".jpg", s, testing::flat_jpeg(s.width, s.height, {200, 40, 90})});
  }
  return out;
}

Size size_of(const imaging::Image& image) {
  return {image.width(), image.height()};
}

class DegenerateSizes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { session_ = new imaging::VipsSession(); }
  static void TearDownTestSuite() {
    delete session_;
    session_ = nullptr;
  }
  static imaging::VipsSession* session_;
  testing::RecordingDiagnostics diagnostics;
};
imaging::VipsSession* DegenerateSizes::session_ = nullptr;

TEST(JpegShrink, NeverMoreThanEitherSideAllows) {
  struct Case {
    Size full, target;
    int shrink;
  } cases[] = {
      {{4000, 3000}, {512, 384}, 4},
      {{4000, 3000}, {4096, 3072}, 1},
      {{7, 20000}, {1, 512}, 4},
      {{20000, 7}, {512, 1}, 4},
      {{7, 20000}, {1, 4096}, 4},
      {{3, 20000}, {1, 512}, 2},
      {{1, 5000}, {1, 512}, 1},
      {{5000, 1}, {512, 1}, 1},
      {{1, 1}, {512, 512}, 1},
      {{8, 8}, {1, 1}, 8},
      {{15, 4096}, {1, 512}, 8},
      {{16, 4096}, {2, 512}, 8},
      // The decoded side is floor(1023 / 8) = 127, one short of the fit.
      {{1023, 1000}, {128, 125}, 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(imaging::jpeg_shrink_for(c.full, c.target), c.shrink)
        << c.full.width << "x" << c.full.height << " to " << c.target.width << "x" << c.target.height;
  }
}

// The preview path: shrink on load, box fit into the thumbnail and the viewer box, JPEG.
TEST_F(DegenerateSizes, PreviewsDecodeFitAndEncode) {
  for (const auto& f : fixtures()) {
    for (const int box : {512, 4096}) {
      // Viewer images are made only for sources larger than their box.
      if (box == 4096 && std::max(f.shape.width, f.shape.height) <= box) continue;
      SCOPED_TRACE(f.label + " into " + std::to_string(box));
      auto decoded = imaging::decode_rgb8(f.bytes, imaging::kDecodeLimitBytes, box);
      ASSERT_TRUE(decoded.has_value()) << decoded.error();
      EXPECT_EQ(decoded->original, (Size{f.shape.width, f.shape.height}));
      const Size fit = imaging::fit_into_box(f.shape.width, f.shape.height, box);
      // Shrunk on load no further than the fit (nor than the image, which a small one grows from).
      EXPECT_GE(decoded->pixels.width, std::min(fit.width, f.shape.width));
      EXPECT_GE(decoded->pixels.height, std::min(fit.height, f.shape.height));
      const auto pixels = imaging::box_resample(decoded->pixels, fit.width, fit.height);
      auto jpeg = imaging::encode_jpeg(pixels, 82);
      ASSERT_TRUE(jpeg.has_value()) << jpeg.error();
      auto back = imaging::decode(*jpeg);
      ASSERT_TRUE(back.has_value()) << back.error();
      EXPECT_EQ(size_of(*back), fit);
    }
  }
}

// Upload preparation (the resize only runs past 8 MiB, so each image is also padded over it), the mask alignment
// to every other shape, and the result encodings of asset items.
TEST_F(DegenerateSizes, UploadsMasksAndResultEncodings) {
  for (const auto& f : fixtures()) {
    SCOPED_TRACE(f.label);
    const auto small = upload::prepare_upload_image(f.bytes, f.label, "image/png", diagnostics);
    EXPECT_EQ(small.dimensions,
              (PixelSize{static_cast<std::uint32_t>(f.shape.width), static_cast<std::uint32_t>(f.shape.height)}));
    if (f.label.ends_with(".png")) {
      const auto big = upload::prepare_upload_image(testing::pad_png(f.bytes, upload::kUploadSizeLimit + 1), f.label,
                                                    "image/png", diagnostics);
      ASSERT_EQ(big.mime_type, "image/jpeg");
      const auto [w, h] = imaging::fit_within(f.shape.width, f.shape.height, upload::kUploadSideLimit);
      EXPECT_EQ(big.dimensions, (PixelSize{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)}));
      auto back = imaging::decode(big.bytes);
      ASSERT_TRUE(back.has_value()) << back.error();
      EXPECT_EQ(size_of(*back), (Size{w, h}));
    }
    for (const Shape target : kShapes) {
      const PixelSize t{static_cast<std::uint32_t>(target.width), static_cast<std::uint32_t>(target.height)};
      const auto mask = upload::prepare_upload_mask(f.bytes, "m.png", "image/png", t, diagnostics);
      EXPECT_EQ(mask.file_name, "m-aligned.png") << target.width << "x" << target.height;
      auto back = imaging::decode(mask.bytes);
      ASSERT_TRUE(back.has_value()) << back.error();
      EXPECT_EQ(size_of(*back), (Size{target.width, target.height}));
    }
    auto decoded = imaging::decode(f.bytes);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    auto png = imaging::encode_png(*decoded);
    ASSERT_TRUE(png.has_value()) << png.error();
    auto rgb = imaging::to_rgb8(*decoded);
    ASSERT_TRUE(rgb.has_value()) << rgb.error();
    auto jpeg = imaging::encode_jpeg(*rgb, 75);
    ASSERT_TRUE(jpeg.has_value()) << jpeg.error();
    auto rgba = imaging::to_rgba8(*decoded);
    ASSERT_TRUE(rgba.has_value()) << rgba.error();
    EXPECT_EQ(size_of(*rgba), (Size{f.shape.width, f.shape.height}));
  }
}

}  // namespace
}  // namespace marlix
