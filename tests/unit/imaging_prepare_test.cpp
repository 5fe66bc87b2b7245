// Upload preparation on real photographs and on synthetic edge sizes, and the libvips guard rails under it.
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <filesystem>

#include "image_fixtures.hpp"
#include "imaging/image.hpp"
#include "imaging/vips_session.hpp"
#include "recording_diagnostics.hpp"
#include "support/files.hpp"
#include "upload/prepare.hpp"

namespace marlix {
namespace {

using testing::RecordingDiagnostics;
using upload::kUploadSizeLimit;
using upload::PixelSize;

// GoogleTest builds a new fixture object for each test, so `diagnostics` starts empty every time
// and the `entries().empty()` checks see what the current test recorded and nothing from its
// neighbours. The libvips session is static instead, because it is shared by the whole suite.
class ImagingTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the session exists before any test decodes or
  // encodes. Tests that touch libvips belong on this fixture for that reason.
  static void SetUpTestSuite() { session_ = new imaging::VipsSession(); }
  static void TearDownTestSuite() {
    delete session_;
    session_ = nullptr;
  }
  static imaging::VipsSession* session_;
  RecordingDiagnostics diagnostics;
};
imaging::VipsSession* ImagingTest::session_ = nullptr;

// Reads the size from a full decode, not from what the upload code reports, so it can serve as an
// independent check. A failed decode marks the test as failed and returns a zero-initialised size,
// which lets the caller carry on to its own comparison. The streamed error text is evaluated only
// when the check fails.
PixelSize decoded_size(const std::string& bytes) {
  auto img = imaging::decode(bytes);
  EXPECT_TRUE(img.has_value()) << img.error();
  if (!img) return {};
  return {static_cast<std::uint32_t>(img->width()), static_cast<std::uint32_t>(img->height())};
}

TEST_F(ImagingTest, SniffsOnlyTheThreeSignatures) {
  EXPECT_EQ(imaging::sniff_format(std::string("\x89PNG\r\n\x1a\n", 8)), imaging::Format::Png);
  EXPECT_EQ(imaging::sniff_format("\xFF\xD8\xFF"), imaging::Format::Jpeg);
  // The four bytes after RIFF are a length field and take arbitrary values here. The tag that
  // follows them decides, which is why the same prefix with WAVE is refused below.
  EXPECT_EQ(imaging::sniff_format("RIFF\x01\x02\x03\x04WEBP"), imaging::Format::Webp);
  EXPECT_EQ(imaging::sniff_format("RIFF\x01\x02\x03\x04WAVE"), std::nullopt);
  EXPECT_EQ(imaging::sniff_format("GIF89a"), std::nullopt);
  // Two of the three JPEG signature bytes are not enough: a short input has to yield nullopt.
  EXPECT_EQ(imaging::sniff_format("\xFF\xD8"), std::nullopt);
}

TEST_F(ImagingTest, LoadersOtherThanPngJpegWebpAreBlocked) {
  // A 1×1 GIF: libvips would find gifload_buffer for it, which must refuse.
  const std::string gif(
      "GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01\x00\x00\x00\x00,"
      "\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;",
      43);
  VipsImage* out = nullptr;
  // Calls libvips directly, bypassing the project's decoder, to prove that the block sits in the
  // library session itself. A non-zero return means failure; the cast is needed because the
  // function takes a non-const buffer pointer.
  EXPECT_NE(vips_gifload_buffer(const_cast<char*>(gif.data()), gif.size(), &out, nullptr), 0);
  EXPECT_NE(std::string(vips_error_buffer()).find("operation is blocked"), std::string::npos) << vips_error_buffer();
  // libvips appends to one error buffer, so without clearing it this expected message would turn
  // up in later error texts. It has to come after the check that reads the buffer.
  vips_error_clear();
  if (out) g_object_unref(out);
  EXPECT_FALSE(imaging::decode(gif).has_value());
  // The three allowed loaders still work.
  EXPECT_EQ(decoded_size(testing::flat_png(3, 2, 3)), (PixelSize{3, 2}));
  EXPECT_EQ(decoded_size(testing::noise_jpeg(5, 4, 10, 90)), (PixelSize{5, 4}));
}

TEST_F(ImagingTest, DecodeIsFullAndBounded) {
  const std::string png = testing::noise_png(64, 48, 3, 30);
  EXPECT_TRUE(imaging::decode(png).has_value());
  // Header intact, data cut: a full decode fails.
  EXPECT_FALSE(imaging::decode(png.substr(0, png.size() / 2)).has_value());
  // 64 × 48 × 3 = 9216 bytes of pixels.
  EXPECT_TRUE(imaging::decode(png, 9216).has_value());
  // The second argument caps the decoded pixel bytes, not the file size, and the cap is inclusive:
  // 9216 passes above and one byte less is refused.
  EXPECT_FALSE(imaging::decode(png, 9215).has_value());
}

TEST_F(ImagingTest, FitWithinRoundsAndNeverEnlarges) {
  // The short side is rounded to nearest: 3000 × 4096 / 5000 = 2457.6 gives 2458. Truncation would
  // give 2457 here, and 1 instead of 2 for the 4097 × 2 case.
  EXPECT_EQ(imaging::fit_within(5000, 3000, 4096), std::make_pair(4096, 2458));
  EXPECT_EQ(imaging::fit_within(4097, 2, 4096), std::make_pair(4096, 2));
  EXPECT_EQ(imaging::fit_within(4097, 1, 4096), std::make_pair(4096, 1));
  // 1 × 4096 / 100000 is about 0.04 and would round to 0, so the result is clamped to at least one
  // pixel.
  EXPECT_EQ(imaging::fit_within(100000, 1, 4096), std::make_pair(4096, 1));
  EXPECT_EQ(imaging::fit_within(4096, 4096, 4096), std::make_pair(4096, 4096));
  EXPECT_EQ(imaging::fit_within(10, 20, 4096), std::make_pair(10, 20));
}

TEST_F(ImagingTest, UpToTheLimitTheBytesPassUnchangedWithTheirDecodedSize) {
  // Padding brings the file to exactly the limit, which shows that the limit itself still counts
  // as small enough. The pixels stay 300 × 200.
  const std::string exact = testing::pad_png(testing::noise_png(300, 200, 3, 20), kUploadSizeLimit);
  ASSERT_EQ(exact.size(), kUploadSizeLimit);
  const auto out = upload::prepare_upload_image(exact, "a.png", "image/png", diagnostics);
  EXPECT_EQ(out.bytes, exact);
  EXPECT_EQ(out.file_name, "a.png");
  EXPECT_EQ(out.mime_type, "image/png");
  EXPECT_EQ(out.dimensions, (PixelSize{300, 200}));
  EXPECT_FALSE(out.resized);
  // A small damaged image: its header reads, its data does not, so no size.
  const std::string png = testing::noise_png(40, 30, 3, 20);
  // The closing IEND chunk of a PNG takes 12 bytes, so cutting 40 reaches past it. The upload
  // still goes through; the failed decode shows up as missing dimensions and not as an error or an
  // event.
  const auto damaged = upload::prepare_upload_image(png.substr(0, png.size() - 40), "b.png", "image/png", diagnostics);
  EXPECT_EQ(damaged.dimensions, std::nullopt);
  EXPECT_TRUE(diagnostics.entries().empty());
}

TEST_F(ImagingTest, OneByteOverTheLimitIsReencodedAsJpeg) {
  // Raw pixels take just 300 × 200 × 3 = 180000 bytes, so it is the file size alone that triggers
  // re-encoding, and the first quality step already fits.
  const std::string over = testing::pad_png(testing::noise_png(300, 200, 3, 20), kUploadSizeLimit + 1);
  const auto out = upload::prepare_upload_image(over, "shot.final.png", "image/png", diagnostics);
  // The last extension alone is replaced, so the inner dot of the name survives.
  EXPECT_EQ(out.file_name, "shot.final-compressed.jpg");
  EXPECT_EQ(out.mime_type, "image/jpeg");
  EXPECT_EQ(imaging::sniff_format(out.bytes), imaging::Format::Jpeg);
  EXPECT_EQ(out.dimensions, (PixelSize{300, 200}));
  EXPECT_FALSE(out.resized);
  const auto events = diagnostics.named("upload_image_compressed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, "info");
  EXPECT_EQ(events[0].message, "large image compressed for upload");
  // Compares the serialised details as exact text, so renaming, reordering or adding a key breaks
  // this test. The 8388609 is the limit of 8 MiB plus one byte and has to follow any change of
  // kUploadSizeLimit.
  EXPECT_EQ(events[0].details.dump(),
            R"({"compressed_bytes":)" + std::to_string(out.bytes.size()) +
                R"(,"filename":"shot.final.png","original_bytes":8388609,"original_height":200,"original_width":300,)"
                R"("quality":88,"resized":false,"upload_height":200,"upload_width":300})");
}

TEST_F(ImagingTest, NonImagesOverTheLimitComeBackByteForByte) {
  // One byte over the limit sends the data down the re-encoding path. When that fails, the
  // original bytes, name and type must come back and no event may be recorded.
  std::string junk(kUploadSizeLimit + 1, '\0');
  for (std::size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>(i * 131 + 7);
  // A GIF signature in front: it must not reach a decoder either.
  junk.replace(0, 6, "GIF89a");
  const auto out = upload::prepare_upload_image(junk, "clip.gif", "image/gif", diagnostics);
  EXPECT_EQ(out.bytes, junk);
  EXPECT_EQ(out.file_name, "clip.gif");
  EXPECT_EQ(out.mime_type, "image/gif");
  EXPECT_EQ(out.dimensions, std::nullopt);
  EXPECT_FALSE(out.resized);
  EXPECT_TRUE(diagnostics.entries().empty());
}

TEST_F(ImagingTest, SidesOf4096AreKeptAnd4097AreFitted) {
  // For 4097 × 64 the short side becomes 64 × 4096 / 4097 ≈ 63.98, which rounds back to 64, so the
  // long side is the one that changes.
  struct Case {
    int w, h;
    PixelSize expected;
    bool resized;
  } cases[] = {
      {4096, 64, {4096, 64}, false},
      {4097, 64, {4096, 64}, true},
      {64, 4097, {64, 4096}, true},
      {4097, 2, {4096, 2}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    // Padding is essential: these images hold under 1 MiB of raw pixels, and a file within the
    // limit is passed on unchanged whatever its sides are.
    const std::string big = testing::pad_png(testing::noise_png(c.w, c.h, 3, 30), kUploadSizeLimit + 1000);
    const auto out = upload::prepare_upload_image(big, "x.png", "image/png", diagnostics);
    EXPECT_EQ(out.dimensions, c.expected);
    EXPECT_EQ(out.resized, c.resized);
    // Decodes the output again so that the reported dimensions are checked against the bytes
    // really sent.
    EXPECT_EQ(decoded_size(out.bytes), c.expected);
  }
}

TEST_F(ImagingTest, LargePhotographIsFittedWithTheFirstQualityThatFits) {
  // 5000 × 3000 noise: too large at 88, so the ladder goes down.
  const std::string png = testing::noise_png(5000, 3000, 3, 32);
  // Guards the fixture: if the noise compressed to less than the limit, the image would pass
  // through and the rest of the test would prove nothing.
  ASSERT_GT(png.size(), kUploadSizeLimit);
  const auto out = upload::prepare_upload_image(png, "scene.png", "image/png", diagnostics);
  EXPECT_EQ(out.dimensions, (PixelSize{4096, 2458}));
  EXPECT_TRUE(out.resized);
  EXPECT_LE(out.bytes.size(), kUploadSizeLimit);
  const auto events = diagnostics.named("upload_image_compressed");
  ASSERT_EQ(events.size(), 1u);
  const auto& d = events[0].details;
  EXPECT_EQ(d["original_width"], 5000);
  EXPECT_EQ(d["original_height"], 3000);
  EXPECT_EQ(d["upload_width"], 4096);
  EXPECT_EQ(d["upload_height"], 2458);
  EXPECT_EQ(d["resized"], true);
  const int quality = d["quality"].get<int>();
  // 88 is the first step of the ladder, so a lower value shows that at least one step was
  // rejected.
  EXPECT_LT(quality, 88) << "the fixture should need more than one step";
  // Every earlier step of the ladder was over the limit.
  auto decoded = imaging::decode(png);
  // Repeats the preparation by hand: fit to the same size with the same kernel, convert to 8-bit
  // RGB, then encode. The sizes in the loop are comparable only while these steps match those of
  // prepare_upload_image.
  auto scaled = imaging::resize_to(*decoded, 4096, 2458, imaging::Kernel::Lanczos3);
  auto rgb = imaging::to_rgb8(*scaled);
  for (const int q : upload::kJpegQualityLadder) {
    // Stops before the chosen quality, whose result was already checked against the limit above.
    // Together the two checks prove that the first fitting step was taken.
    if (q == quality) break;
    EXPECT_GT(imaging::encode_jpeg(*rgb, q)->size(), kUploadSizeLimit) << q;
  }
}

TEST_F(ImagingTest, WhenEveryQualityIsTooLargeTheLastIsSentWithoutEvent) {
  const std::string png = testing::noise_png(4096, 4096, 3, 60);
  const auto out = upload::prepare_upload_image(png, "noise.png", "image/png", diagnostics);
  // The result is deliberately expected to exceed the limit: the smallest attempt is still sent as
  // a JPEG under the new name, and the missing event is what tells this case from a successful
  // compression.
  EXPECT_GT(out.bytes.size(), kUploadSizeLimit);
  EXPECT_EQ(out.file_name, "noise-compressed.jpg");
  EXPECT_EQ(out.dimensions, (PixelSize{4096, 4096}));
  EXPECT_FALSE(out.resized);
  EXPECT_TRUE(diagnostics.named("upload_image_compressed").empty());
}

TEST_F(ImagingTest, AlphaIsDroppedAndBlankStemsFallBack) {
  const std::string rgba = testing::pad_png(testing::noise_png(200, 100, 4, 40), kUploadSizeLimit + 10);
  // The stem is a single space, which counts as blank, so the name falls back to "upload". The
  // padding on the four-band input forces the JPEG path that drops the alpha.
  const auto out = upload::prepare_upload_image(rgba, " .png", "image/png", diagnostics);
  EXPECT_EQ(out.file_name, "upload-compressed.jpg");
  auto decoded = imaging::decode(out.bytes);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->bands(), 3);
  // A 1-band grey image becomes three equal bands.
  const std::string grey = testing::pad_png(testing::noise_png(50, 40, 1, 40), kUploadSizeLimit + 10);
  auto grey_out = imaging::decode(upload::prepare_upload_image(grey, "g.png", "image/png", diagnostics).bytes);
  ASSERT_TRUE(grey_out.has_value());
  EXPECT_EQ(grey_out->bands(), 3);
}

TEST_F(ImagingTest, DecompressionBombPassesUnchangedWithoutDimensions) {
  // 16000 × 12000 × 3 bytes of pixels (549 MiB) in a file of a few hundred KiB.
  const std::string bomb = testing::bomb_png(16000, 12000);
  // Under the limit the file would normally be decoded just to learn its size. The refused decode
  // must leave the dimensions empty and the upload intact.
  ASSERT_LT(bomb.size(), kUploadSizeLimit);
  const auto out = upload::prepare_upload_image(bomb, "bomb.png", "image/png", diagnostics);
  EXPECT_EQ(out.bytes.size(), bomb.size());
  EXPECT_EQ(out.dimensions, std::nullopt);
  // The same over the size limit: no re-encoding either.
  const std::string big_bomb = testing::pad_png(bomb, kUploadSizeLimit + 1);
  const auto big_out = upload::prepare_upload_image(big_bomb, "bomb.png", "image/png", diagnostics);
  EXPECT_EQ(big_out.bytes, big_bomb);
  EXPECT_EQ(big_out.dimensions, std::nullopt);
  EXPECT_TRUE(diagnostics.entries().empty());
}

TEST_F(ImagingTest, MasksAreAlignedToExactlyTheTargetWithNearestNeighbour) {
  // Two-value mask: after nearest-neighbour no third value may appear.
  const std::string mask = testing::noise_png(37, 23, 4, 200);
  struct Case {
    PixelSize target;
  } cases[] = {{{1024, 768}}, {{37, 23}}, {{5, 3}}, {{4097, 1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.target.width) + "x" + std::to_string(c.target.height));
    const auto out = upload::prepare_upload_mask(mask, "m.png", "image/png", c.target, diagnostics);
    EXPECT_EQ(out.file_name, "m-aligned.png");
    EXPECT_EQ(out.mime_type, "image/png");
    // The target is met exactly even at 4097 × 1: the 4096 bound for images does not apply to
    // masks.
    EXPECT_EQ(out.dimensions, c.target);
    // Holds for the 37 × 23 target too, which equals the input size, so a mask with a target is
    // rewritten and renamed even when no scaling is needed.
    EXPECT_TRUE(out.resized);
    auto img = imaging::decode(out.bytes);
    ASSERT_TRUE(img.has_value());
    EXPECT_EQ(img->width(), static_cast<int>(c.target.width));
    EXPECT_EQ(img->height(), static_cast<int>(c.target.height));
    EXPECT_EQ(img->bands(), 4);
  }
  // Nearest neighbour: every output pixel is one of the input's.
  const std::string two_tone = testing::flat_png(8, 8, 1);
  // An empty name falls back to "mask", where the image path falls back to "upload".
  const auto grown = upload::prepare_upload_mask(two_tone, "", "image/png", PixelSize{30, 20}, diagnostics);
  EXPECT_EQ(grown.file_name, "mask-aligned.png");
  auto img = imaging::decode(grown.bytes);
  ASSERT_TRUE(img.has_value());
  double min = 0, max = 0;
  // libvips takes the extremes over all bands together, so one pair of values covers both the grey
  // and the alpha. The trailing nullptr ends its list of optional arguments.
  vips_min(img->get(), &min, nullptr);
  vips_max(img->get(), &max, nullptr);
  EXPECT_EQ(min, 90);   // grey band value of the flat fixture
  EXPECT_EQ(max, 255);  // the added opaque alpha
  EXPECT_TRUE(diagnostics.entries().empty());
}

TEST_F(ImagingTest, MasksWithoutTargetOrUndecodableAreTreatedAsImages) {
  const std::string small = testing::noise_png(20, 10, 4, 30);
  // Without a target there is nothing to align to, so the mask follows the image rules: under the
  // limit it keeps its bytes and its name, with no "-aligned" suffix.
  const auto no_target = upload::prepare_upload_mask(small, "m.png", "image/png", std::nullopt, diagnostics);
  EXPECT_EQ(no_target.bytes, small);
  EXPECT_EQ(no_target.file_name, "m.png");
  EXPECT_FALSE(no_target.resized);
  const auto junk =
      upload::prepare_upload_mask("not an image", "m.bin", "application/octet-stream", PixelSize{10, 10}, diagnostics);
  EXPECT_EQ(junk.bytes, "not an image");
  EXPECT_EQ(junk.dimensions, std::nullopt);
  // Over the limit without target: a JPEG, transparency lost.
  const std::string big = testing::pad_png(small, kUploadSizeLimit + 1);
  const auto big_out = upload::prepare_upload_mask(big, "m.png", "image/png", std::nullopt, diagnostics);
  EXPECT_EQ(big_out.file_name, "m-compressed.jpg");
}

TEST_F(ImagingTest, RealPhotographsArePreparedFaithfully) {
  const std::filesystem::path photo = "/usr/share/backgrounds/Kleiber_by_Lukas_Baubkus.jpg";
  // Skips instead of failing on machines without the picture, since the test depends on an
  // installed system file.
  if (!std::filesystem::exists(photo)) GTEST_SKIP() << photo << " missing (scripts/install-deps installs it)";
  auto original = files::read_file_bytes(photo);
  ASSERT_TRUE(original.has_value());
  // As shot (under 8 MiB): unchanged, with its size.
  const auto as_is = upload::prepare_upload_image(*original, "Kleiber.jpg", "image/jpeg", diagnostics);
  EXPECT_EQ(as_is.bytes, *original);
  EXPECT_EQ(as_is.dimensions, (PixelSize{6028, 3391}));
  // Saved at top quality it grows past 8 MiB and must come back fitted, and still look the same.
  auto decoded = imaging::decode(*original);
  ASSERT_TRUE(decoded.has_value());
  auto heavy = imaging::encode_jpeg(*decoded, 100);
  ASSERT_TRUE(heavy.has_value());
  // Without this growth past the limit the picture would pass through unchanged and the fitting
  // below would go untested.
  ASSERT_GT(heavy->size(), kUploadSizeLimit);
  const auto out = upload::prepare_upload_image(*heavy, "Kleiber.jpg", "image/jpeg", diagnostics);
  // 3391 × 4096 / 6028 ≈ 2304.2, rounded to 2304.
  EXPECT_EQ(out.dimensions, (PixelSize{4096, 2304}));
  EXPECT_TRUE(out.resized);
  EXPECT_LE(out.bytes.size(), kUploadSizeLimit);
  EXPECT_EQ(diagnostics.named("upload_image_compressed").at(0).details["quality"], 88);
  // Compared with the original scaled the same way, the mean difference stays small.
  auto result = imaging::decode(out.bytes);
  auto reference = imaging::resize_to(*decoded, 4096, 2304, imaging::Kernel::Lanczos3);
  ASSERT_TRUE(result && reference);
  VipsImage* diff = nullptr;
  VipsImage* absdiff = nullptr;
  ASSERT_EQ(vips_subtract(result->get(), reference->get(), &diff, nullptr), 0);
  // Positive and negative differences would cancel out in the average, so a visibly wrong picture
  // could still have a mean near zero without the absolute value.
  ASSERT_EQ(vips_abs(diff, &absdiff, nullptr), 0);
  double mean = 0;
  // libvips computes pixels on demand, so this call is what runs the subtraction; both images are
  // released after it because each output came with a reference owned by this test.
  vips_avg(absdiff, &mean, nullptr);
  g_object_unref(diff);
  g_object_unref(absdiff);
  EXPECT_LT(mean, 2.0);
}

}  // namespace
}  // namespace marlix
