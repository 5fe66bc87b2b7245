// Thumbnails of 4000 × 3000 JPEGs against references measured in the same run:
// 1. preview_thumbnail per image (an empty cache each pass) against libvips in this process doing the same work
//    (the fair reference, with the target; the two take turns image by image), and beside it Debian's
//    `vipsthumbnail` and ImageMagick's `convert -thumbnail`, each making the same 512-pixel JPEG at quality 82
//    without chroma subsampling: once with one process per image, as a script would call them, and once with one
//    process for the whole set, which leaves out their start-up (the ratios are taken against the latter);
//    ImageMagick is told the size it may decode at (-define jpeg:size), as vipsthumbnail and we shrink on load;
//    the processor time of the in-process pair is shown beside their wall time;
// 2. the look: PSNR of each thumbnail against the one the previous pipeline made (decoded at 1/2 scale, then the
//    same box fit and encoding), over the pixels encoded and over the files written;
// 3. the cache-hit path: preview_thumbnail of an unchanged source that already has its thumbnail.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <cmath>

#include <vips/vips.h>

#include "image_fixtures.hpp"
#include "imaging/pixels.hpp"
#include "previews/cache.hpp"
#include "previews/commands.hpp"
#include "shell/common/process_memory.hpp"
#include "support/files.hpp"
#include "test_core.hpp"
#include "timing.hpp"

namespace fs = std::filesystem;
using namespace marlix;
using marlix::bench::Clock;

namespace {

constexpr int kImages = 8;
constexpr int kRounds = 5;
constexpr int kInProcessPasses = 3;

using bench::median;
using bench::ms_since;
using bench::run;

// Photographs from the desktop backgrounds scaled to exactly 4000 × 3000, else photo-like synthetic images.
std::vector<fs::path> make_sources(const fs::path& dir) {
  std::vector<fs::path> photos;
  const fs::path backgrounds = "/usr/share/backgrounds";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(backgrounds, ec)) {
    if (e.path().extension() == ".jpg" && photos.size() < kImages) photos.push_back(e.path());
  }
  std::sort(photos.begin(), photos.end());
  std::vector<fs::path> out;
  for (int i = 0; i < kImages; ++i) {
    const fs::path target = dir / ("photo-" + std::to_string(i) + ".jpg");
    bool made = false;
    if (i < static_cast<int>(photos.size())) {
      const fs::path scaled = dir / "scaled.v";
      // The exact scale needs the source size: let vips read it through vipsheader.
      const std::string probe = (dir / "size.txt").string();
      const std::string cmd = "/usr/bin/vipsheader -f width '" + photos[i].string() + "' > '" + probe +
                              "' && /usr/bin/vipsheader -f height '" + photos[i].string() + "' >> '" + probe + "'";
      if (std::system(cmd.c_str()) == 0) {
        int w = 0, h = 0;
        if (FILE* f = std::fopen(probe.c_str(), "r")) {
          if (std::fscanf(f, "%d %d", &w, &h) != 2) w = h = 0;
          std::fclose(f);
        }
        if (w > 0 && h > 0) {
          made = run({"/usr/bin/vips", "resize", photos[i].string(), scaled.string(), std::to_string(4000.0 / w),
                      "--vscale", std::to_string(3000.0 / h)}) == 0 &&
                 run({"/usr/bin/vips", "jpegsave", scaled.string(), target.string(), "--Q", "90"}) == 0;
        }
      }
    }
    if (!made) (void)files::write_file_bytes(target, testing::photo_like_jpeg(4000, 3000, i + 1));
    out.push_back(target);
  }
  return out;
}

std::vector<std::string> vipsthumbnail(const fs::path& in, const fs::path& out_dir) {
  return {"/usr/bin/vipsthumbnail",
          in.string(),
          "--size",
          "512x512",
          "-o",
          (out_dir / "%s.jpg[Q=82,strip,subsample_mode=off]").string()};
}

std::vector<std::string> convert(const fs::path& in, const fs::path& out_dir) {
  return {"/usr/bin/convert",
          "-define",
          "jpeg:size=512x512",
          in.string(),
          "-thumbnail",
          "512x512",
          "-quality",
          "82",
          "-sampling-factor",
          "1x1",
          (out_dir / (in.stem().string() + ".jpg")).string()};
}

// One process for the whole set: vipsthumbnail takes many files; convert runs a chain per input.
std::vector<std::string> vipsthumbnail_all(const std::vector<fs::path>& in, const fs::path& out_dir) {
  std::vector<std::string> args{"/usr/bin/vipsthumbnail"};
  for (const auto& s : in) args.push_back(s.string());
  for (std::string a : {"--size", "512x512", "-o"}) args.push_back(a);
  args.push_back((out_dir / "%s.jpg[Q=82,strip,subsample_mode=off]").string());
  return args;
}

std::vector<std::string> convert_all(const std::vector<fs::path>& in, const fs::path& out_dir) {
  std::vector<std::string> args{"/usr/bin/convert", "-define", "jpeg:size=512x512"};
  for (std::size_t i = 0; i < in.size(); ++i) {
    for (std::string a : {in[i].string(), std::string("-thumbnail"), std::string("512x512"), std::string("-quality"),
                          std::string("82"), std::string("-sampling-factor"), std::string("1x1")}) {
      args.push_back(a);
    }
    const std::string out = (out_dir / (in[i].stem().string() + ".jpg")).string();
    if (i + 1 == in.size()) {
      args.push_back(out);
    } else {
      for (std::string a : {std::string("-write"), out, std::string("+delete")}) args.push_back(a);
    }
  }
  return args;
}

// libvips in this process doing the work preview_thumbnail does, and nothing more: the JPEG decoded from its file
// at the scale we pick (1/4 for these sources), box-shrunk to the fitted size, encoded at Q82 without chroma
// subsampling or metadata, and written to a file. This is the fair reference; vipsthumbnail and convert decode at
// other scales and filter with Lanczos, so they do other work. libvips has no area average for a fractional factor
// (vips_shrink boxes the whole part and hands the rest, here all of 1.95, to Lanczos3 reduce), so its pixels are not
// ours (about 36 dB apart after both encodings) and its resampling is several times our arithmetic; it runs on
// libvips' worker threads beside the decode, and a cheaper kernel (nearest, cubic) changed its time by less than
// the noise. Each pass writes new files, as ours go into a cache folder emptied before each pass: ext4 writes out a
// file that is truncated and written again when it is closed, some 2 ms that a new file does not cost.
bool vips_same_work(const fs::path& in, const fs::path& out) {
  VipsSource* source = vips_source_new_from_file(in.c_str());
  if (!source) return false;
  VipsImage* header = nullptr;
  bool done = false;
  if (vips_jpegload_source(source, &header, "access", VIPS_ACCESS_SEQUENTIAL, nullptr) == 0) {
    const imaging::Size full{header->Xsize, header->Ysize};
    const imaging::Size fit = imaging::fit_into_box(full.width, full.height, previews::kThumbnailBox);
    const int shrink = imaging::jpeg_shrink_for(full, fit);
    VipsImage* decoded = nullptr;
    VipsImage* boxed = nullptr;
    if (vips_jpegload_source(source, &decoded, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on", VIPS_FAIL_ON_ERROR,
                             "shrink", shrink, nullptr) == 0 &&
        vips_shrink(decoded, &boxed, static_cast<double>(decoded->Xsize) / fit.width,
                    static_cast<double>(decoded->Ysize) / fit.height, nullptr) == 0) {
      done = vips_jpegsave(boxed, out.c_str(), "Q", previews::kThumbnailQuality, "subsample_mode",
                           VIPS_FOREIGN_SUBSAMPLE_OFF, "strip", TRUE, nullptr) == 0;
    }
    if (boxed) g_object_unref(boxed);
    if (decoded) g_object_unref(decoded);
    g_object_unref(header);
  }
  g_object_unref(source);
  if (!done) vips_error_clear();
  return done;
}

// One pass of ours against the same-work reference, the mean per image of each: wall time, and processor time,
// which tells less work from more of the machine (beside other load, a process of more runnable threads is given
// a larger share of it). They take turns image by image, and which goes first alternates (between images and
// between passes), so that both meet the same load and neither is always the one that follows the reference
// programs' processes: timed in blocks, whichever ran first after them was measured up to a quarter slower.
struct InProcess {
  double ours = 0;
  double same_work = 0;
  double ours_cpu = 0;
  double same_work_cpu = 0;
};

InProcess in_process_pass(Core& core, const std::vector<fs::path>& sources, const fs::path& out_dir, int pass) {
  (void)previews::clear_preview_cache(core);
  const fs::path same_dir = out_dir / "same-work";
  std::error_code ec;
  fs::remove_all(same_dir, ec);
  fs::create_directories(same_dir, ec);
  InProcess sum;
  const auto time_ours = [&](const fs::path& s) {
    const double cpu = bench::cpu_ms();
    const auto t = Clock::now();
    auto r = previews::preview_thumbnail(core, s.string());
    sum.ours += ms_since(t);
    sum.ours_cpu += bench::cpu_ms() - cpu;
    if (!r) std::fprintf(stderr, "preview_thumbnail failed: %s\n", r.error().c_str());
  };
  const auto time_same_work = [&](const fs::path& s) {
    const double cpu = bench::cpu_ms();
    const auto t = Clock::now();
    const bool done = vips_same_work(s, same_dir / (s.stem().string() + ".jpg"));
    sum.same_work += ms_since(t);
    sum.same_work_cpu += bench::cpu_ms() - cpu;
    if (!done) std::fprintf(stderr, "same-work reference failed on %s\n", s.c_str());
  };
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if ((i + static_cast<std::size_t>(pass)) % 2 == 0) {
      time_ours(sources[i]);
      time_same_work(sources[i]);
    } else {
      time_same_work(sources[i]);
      time_ours(sources[i]);
    }
  }
  const auto n = static_cast<double>(sources.size());
  sum.ours /= n;
  sum.same_work /= n;
  sum.ours_cpu /= n;
  sum.same_work_cpu /= n;
  return sum;
}

// One timing of one round: the mean per image.
template <class Command>
double batch_ms(const std::vector<fs::path>& sources, const fs::path& out_dir, Command command) {
  const auto t = Clock::now();
  if (run(command(sources, out_dir)) != 0) std::fprintf(stderr, "reference failed on the whole set\n");
  return ms_since(t) / static_cast<double>(sources.size());
}

template <class Command>
double per_process_ms(const std::vector<fs::path>& sources, const fs::path& out_dir, Command command) {
  const auto t = Clock::now();
  for (const auto& s : sources) {
    if (run(command(s, out_dir)) != 0) std::fprintf(stderr, "reference failed on %s\n", s.c_str());
  }
  return ms_since(t) / static_cast<double>(sources.size());
}

// The pixels a thumbnail is encoded from, decoded with `fit_box` steering the shrink on load: the thumbnail box
// for today's pipeline, twice that for the previous one (which kept twice the fitted size: 1/2 for these sources).
imaging::RgbPixels thumbnail_pixels(const std::string& bytes, int fit_box) {
  auto decoded = imaging::decode_rgb8(bytes, imaging::kDecodeLimitBytes, fit_box);
  if (!decoded) return {};
  const auto fit = imaging::fit_into_box(decoded->original.width, decoded->original.height, previews::kThumbnailBox);
  return imaging::box_resample(decoded->pixels, fit.width, fit.height);
}

std::string encoded(const imaging::RgbPixels& pixels) {
  auto jpeg = imaging::encode_jpeg(pixels, previews::kThumbnailQuality);
  return jpeg ? *jpeg : std::string();
}

imaging::RgbPixels decoded(const std::string& jpeg) {
  auto d = imaging::decode_rgb8(jpeg);
  return d ? std::move(d->pixels) : imaging::RgbPixels{};
}

// Peak signal-to-noise ratio of two images of one size over their RGB samples, in dB; 0 when they differ in size.
double psnr(const imaging::RgbPixels& x, const imaging::RgbPixels& y) {
  if (!x.data || !y.data || x.byte_size() != y.byte_size()) return 0;
  double sum = 0;
  const std::uint8_t* p = x.data.get();
  const std::uint8_t* q = y.data.get();
  for (std::size_t i = 0; i < x.byte_size(); ++i) {
    const double d = static_cast<double>(p[i]) - q[i];
    sum += d * d;
  }
  const double mse = sum / static_cast<double>(x.byte_size());
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace

int main() {
  // As the program's processes do (the window's and the browser host's main). With the allocator's defaults the
  // libvips region buffers of a decode (192 KB strips) became fresh mappings, faulted in page by page, whenever
  // what the two contenders had freed before left the heap short: it tripled the time of a decode here and there.
  shell::keep_large_buffers();
  testing::TestCore t;
  Core& core = t.core;
  const fs::path work = t.dir / "bench";
  const fs::path refs = t.dir / "refs";
  fs::create_directories(work);
  fs::create_directories(refs);
  std::printf("making %d sources of 4000 x 3000 ...\n", kImages);
  const auto sources = make_sources(work);
  for (const auto& s : sources) (void)files::read_file_bytes(s);  // page cache warm for everyone

  // Both in-process contenders warm (code, libraries, allocator) before anything is timed.
  (void)in_process_pass(core, sources, refs, 0);
  // The contenders take turns within each round, so that they meet the same load of the machine; the in-process pair,
  // cheap beside the programs, runs several passes per round for a steadier median.
  std::vector<double> ours, same_work, ours_cpu, same_work_cpu, vips_batch, convert_batch, vips_each, convert_each;
  for (int round = 0; round < kRounds; ++round) {
    for (int pass = 0; pass < kInProcessPasses; ++pass) {
      const InProcess p = in_process_pass(core, sources, refs, round * kInProcessPasses + pass);
      ours.push_back(p.ours);
      same_work.push_back(p.same_work);
      ours_cpu.push_back(p.ours_cpu);
      same_work_cpu.push_back(p.same_work_cpu);
    }
    vips_batch.push_back(batch_ms(sources, refs, vipsthumbnail_all));
    convert_batch.push_back(batch_ms(sources, refs, convert_all));
    vips_each.push_back(per_process_ms(sources, refs, vipsthumbnail));
    convert_each.push_back(per_process_ms(sources, refs, convert));
  }
  const double marlix_ms = median(ours);
  const double same_work_ms = median(same_work);
  const double marlix_cpu_ms = median(ours_cpu);
  const double same_work_cpu_ms = median(same_work_cpu);
  const double vips_batch_ms = median(vips_batch);
  const double convert_batch_ms = median(convert_batch);
  const double vips_ms = median(vips_each);
  const double convert_ms = median(convert_each);

  std::printf(
      "4000x3000 JPEG -> 512x384 JPEG Q82, 1x1 sampling; mean per image over %d images, median of %d rounds (%d "
      "passes in process):\n",
      kImages, kRounds, kRounds * kInProcessPasses);
  std::printf("  preview_thumbnail (in process)             %8.1f ms\n", marlix_ms);
  std::printf("  libvips in process, the same work          %8.1f ms\n", same_work_ms);
  std::printf("  processor time (all threads): preview_thumbnail %.1f ms, libvips the same work %.1f ms\n",
              marlix_cpu_ms, same_work_cpu_ms);
  std::printf("  vipsthumbnail, one process for the set     %8.1f ms   (one process per image: %.1f ms)\n",
              vips_batch_ms, vips_ms);
  std::printf("  convert -thumbnail, one process for the set %7.1f ms   (one process per image: %.1f ms)\n",
              convert_batch_ms, convert_ms);
  std::printf("  ratio preview_thumbnail / libvips doing the same work: %.2f\n", marlix_ms / same_work_ms);
  std::printf("  ratio preview_thumbnail / vipsthumbnail: %.2f (one process per image: %.2f)\n",
              marlix_ms / vips_batch_ms, marlix_ms / vips_ms);
  std::printf("  ratio preview_thumbnail / convert:       %.2f\n", marlix_ms / convert_batch_ms);
  bench::ratio_line("preview_thumbnail / libvips in process doing the same work", marlix_ms / same_work_ms, 1.0);
  bench::ratio_line("preview_thumbnail / libvips in process doing the same work, processor time",
                    marlix_cpu_ms / same_work_cpu_ms, 0);
  // Other work (a finer decode, Lanczos): shown beside it, without a target.
  bench::ratio_line("preview_thumbnail / vipsthumbnail (one process)", marlix_ms / vips_batch_ms, 0);
  bench::ratio_line("preview_thumbnail / vipsthumbnail (per image)", marlix_ms / vips_ms, 0);
  bench::ratio_line("preview_thumbnail / convert (one process)", marlix_ms / convert_batch_ms, 0);

  // The look against the previous pipeline: the pixels each encodes (what the shrink on load changed), and the
  // two JPEGs as written, whose difference is mostly the two encodings' own noise (shown by the previous
  // thumbnail against the pixels it was encoded from).
  double worst_pixels = 99.0, worst_files = 99.0, worst_noise = 99.0;
  for (const auto& s : sources) {
    const auto source = files::read_file_bytes(s);
    auto ours_path = previews::preview_thumbnail(core, s.string());
    if (!source || !ours_path) continue;
    const auto ours_jpeg = files::read_file_bytes(ours_path->get<std::string>());
    if (!ours_jpeg) continue;
    const auto previous = thumbnail_pixels(*source, 2 * previews::kThumbnailBox);
    const auto previous_file = decoded(encoded(previous));
    const double pixels = psnr(thumbnail_pixels(*source, previews::kThumbnailBox), previous);
    const double written = psnr(decoded(*ours_jpeg), previous_file);
    const double noise = psnr(previous_file, previous);
    std::printf(
        "  PSNR against the previous pipeline, %s: pixels %.1f dB, JPEG files %.1f dB (its own encoding "
        "noise %.1f dB)\n",
        s.filename().c_str(), pixels, written, noise);
    worst_pixels = std::min(worst_pixels, pixels);
    worst_files = std::min(worst_files, written);
    worst_noise = std::min(worst_noise, noise);
  }
  bench::ratio_line("thumbnail PSNR vs previous pipeline, pixels, worst (dB)", worst_pixels, 40, true);
  bench::ratio_line("thumbnail PSNR vs previous pipeline, JPEG files, worst (dB)", worst_files, 0, true);
  bench::ratio_line("previous thumbnail vs its own pixels (JPEG noise), worst (dB)", worst_noise, 0, true);

  // Cache hits: every source already has its thumbnail.
  constexpr int kHits = 20000;
  const auto start = Clock::now();
  for (int i = 0; i < kHits; ++i) (void)previews::preview_thumbnail(core, sources[i % sources.size()].string());
  const double hit_us = ms_since(start) * 1000.0 / kHits;
  std::printf("cache hit, per call: %.1f us (%.0f times cheaper than making the thumbnail)\n", hit_us,
              marlix_ms * 1000.0 / hit_us);
  return 0;
}
