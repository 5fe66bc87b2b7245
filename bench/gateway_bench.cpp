// The gateway's costs against references measured in the same run:
// 1. prepare_upload_image of a 6000 × 4000 JPEG against Debian's `vips resize` + `vips jpegsave` doing the same work;
// 2. one server-route request (upload, task, download, save) against the same four exchanges made with plain
//    blocking libcurl, the simulator answering at once.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "await.hpp"
#include "generation_client/generate.hpp"
#include "http_client.hpp"
#include "imaging/image.hpp"
#include "net/client.hpp"
#include "sim.hpp"
#include "support/files.hpp"
#include "test_core.hpp"
#include "timing.hpp"
#include "upload/prepare.hpp"

namespace fs = std::filesystem;
using namespace marlix;
using marlix::bench::Clock;

namespace {

using bench::median;
using bench::ms_since;
using bench::run;

// A 6000 × 4000 photograph over 8 MiB: a real one scaled to that size when installed, else noise.
std::string photo_6000x4000(const fs::path& dir) {
  const fs::path source = "/usr/share/backgrounds/Kleiber_by_Lukas_Baubkus.jpg";
  const fs::path out = dir / "photo.jpg";
  if (fs::exists(source)) {
    // Width and height get their own factors, so the picture is stretched to the size instead of
    // keeping its aspect: 6000 / 0.99536 is about 6028 and 4000 / 1.17959 about 3391, the source
    // size these numbers fit. Another picture under this path would come out at another size.
    run({"/usr/bin/vips", "resize", source.string(), (dir / "p.v").string(), "0.99536", "--vscale", "1.17959"});
    run({"/usr/bin/vips", "jpegsave", (dir / "p.v").string(), out.string(), "--Q", "97"});
  } else {
    run({"/usr/bin/vips", "gaussnoise", (dir / "n.v").string(), "6000", "4000", "--sigma", "20"});
    // The noise is made in floating point; the cast clips it to the 0 to 255 a JPEG sample can
    // hold.
    run({"/usr/bin/vips", "cast", (dir / "n.v").string(), (dir / "c.v").string(), "uchar"});
    // vips takes a list of images as one argument split at spaces, so the folder's path must hold
    // none. The same band three times gives a grey picture stored as RGB.
    run({"/usr/bin/vips", "bandjoin",
         (dir / "c.v").string() + " " + (dir / "c.v").string() + " " + (dir / "c.v").string(),
         (dir / "rgb.v").string()});
    run({"/usr/bin/vips", "jpegsave", (dir / "rgb.v").string(), out.string(), "--Q", "90"});
  }
  // A file that can't be read gives an empty string, which shows as 0 bytes in the line
  // bench_prepare prints first.
  return files::read_file_bytes(out).value_or("");
}

// Ours gets the JPEG already in memory and hands back bytes; the reference reads photo.jpg, left
// in the folder by photo_6000x4000, and writes r.jpg, so its time also holds process start-up and
// file access.
void bench_prepare(testing::TestCore& tc) {
  const fs::path dir = tc.dir.path();
  const std::string photo = photo_6000x4000(dir);
  DiscardDiagnostics diagnostics;
  std::printf("prepare_upload_image, 6000x4000 JPEG of %zu bytes\n", photo.size());
  std::vector<double> ours, reference;
  std::size_t out_bytes = 0;
  // The two take turns within each round, so that a change in the machine's load falls on both.
  for (int i = 0; i < 5; ++i) {
    auto t = Clock::now();
    const auto prepared = upload::prepare_upload_image(photo, "photo.jpg", "image/jpeg", diagnostics);
    ours.push_back(ms_since(t));
    out_bytes = prepared.bytes.size();
    // The same work by one vips process: decode, Lanczos3 to 4096 wide, JPEG at quality 88, no intermediate file.
    t = Clock::now();
    // The scale is 4096 / 6000 = 0.682666667, which makes 4000 rows about 2731. A gap of 0 leaves
    // out the box shrink ahead of the kernel, so Lanczos3 does the whole reduction. The bracketed
    // part of the output name holds the JPEG save options.
    run({"/usr/bin/vips", "resize", (dir / "photo.jpg").string(),
         (dir / "r.jpg").string() + "[Q=88,subsample_mode=off,strip]", "0.682666667", "--kernel", "lanczos3", "--gap",
         "0"});
    reference.push_back(ms_since(t));
  }
  const double a = median(ours), b = median(reference);
  std::printf("  ours %.0f ms (%zu bytes out), one vips resize to JPEG %.0f ms, ratio ours/reference %.2f\n", a,
              out_bytes, b, a / b);
  // The 0 means the ratio is shown without a target; above 1, ours is the slower.
  bench::ratio_line("prepare_upload_image / vips resize", a / b, 0);
}

void bench_request(testing::TestCore& tc) {
  // Declared before the client, so the simulator is destroyed after it.
  testing::Sim sim;
  // No simulated generation time: a wait would be added to both sides and pull the ratio towards
  // 1.
  sim.config(json::Value{{"generation_ms", 0}});
  net::HttpClient client(tc.core.http, net::batch_run_profile());
  DiscardDiagnostics diagnostics;
  const fs::path out = tc.dir.path() / "out";
  fs::create_directories(out);
  const fs::path input = tc.dir.path() / "in.png";
  {
    const auto tiny = testing::http_request("GET", sim.origin("files") + "/fixtures/tiny.png");
    // Both sides start from this path and read the file inside their timed part.
    testing::write_text_file(input, tiny.body);
  }
  const std::string token = "simtok-demo-00000000000000000000";
  constexpr int kRounds = 40;
  std::vector<double> ours, reference;
  for (int i = 0; i < kRounds; ++i) {
    // Built anew each round because the call below moves it away, and before the clock starts.
    GenerationRequest r;
    r.client = &client;
    r.backend = "xais";
    r.cloud_server = sim.url();
    r.token = token;
    r.output_dir = out.string();
    r.prompt = "p";
    r.aspect_ratio = "1:1";
    r.input_path = input.string();
    auto t = Clock::now();
    const auto outcome =
        testing::run_awaitable(tc.runtime, generate_and_save(tc.core.generation_services(), diagnostics, std::move(r)));
    ours.push_back(ms_since(t));
    if (!outcome.saved) std::printf("  failed: %s\n", outcome.message.c_str());

    // The same exchanges, blocking, one connection each, and the same atomic save.
    t = Clock::now();
    const std::string png = files::read_file_bytes(input).value_or("");
    const std::string boundary = "b0undary";
    // Each part opens with two dashes and the boundary, and two more dashes close the form. The
    // boundary must not occur in the PNG bytes, or the file part would end there.
    const std::string form = "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"kind\"\r\n\r\noriginals\r\n--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"in.png\"\r\n" +
                             "Content-Type: image/png\r\n\r\n" + png + "\r\n--" + boundary + "--\r\n";
    const auto up = testing::http_request(
        "POST", sim.url() + "/api/media/upload",
        {"Authorization: Bearer " + token, "Content-Type: multipart/form-data; boundary=" + boundary}, form);
    // The task names its input by this id, so the upload has to finish first.
    const std::string asset = json::Value::parse(up.body)["assetId"].get<std::string>();
    const auto task = testing::http_request(
        "POST", sim.url() + "/api/generate/task", {"Authorization: Bearer " + token, "Content-Type: application/json"},
        R"({"aspect_ratio":"1:1","backend":"xais","execute":true,"input_asset_ids":[")" + asset +
            R"("],"model":"","moderation":null,"prompt":"p","quality":null})");
    // The task's reply already carries the result's address, so the reference needs no polling.
    const auto result = testing::http_request("GET", json::Value::parse(task.body)["result_url"].get<std::string>());
    (void)tc.core.saver.save(out, "reference", ".png", result.body);
    // Read after the save, since our time also runs until generate_and_save has its outcome.
    reference.push_back(ms_since(t));
  }
  const double a = median(ours), b = median(reference);
  std::printf("server-route request to saved file, median of %d\n", kRounds);
  std::printf("  ours %.2f ms, blocking libcurl reference %.2f ms, ratio ours/reference %.2f\n", a, b, a / b);
  bench::ratio_line("server-route request / blocking libcurl", a / b, 0);
}

}  // namespace

// Both benches share one core and its folder, under different file names. The ratios are only
// printed; they don't change the exit code.
int main() {
  testing::TestCore tc;
  bench_prepare(tc);
  bench_request(tc);
  return 0;
}
