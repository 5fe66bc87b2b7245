// Images of one pixel or one very long side (1 × 1, 1 × 5000, 5000 × 1, 7 × 20000, 20000 × 7, as PNG and as JPEG)
// through every command that hands their sizes to libvips, which aborts the whole process on a size it cannot
// make: the previews, the data URL, a batch run's upload preparation and saved results, and asset items' result
// encodings. Each answers a valid image, and the host lives to answer the next call.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "batch_config.hpp"
#include "browser_host.hpp"
#include "image_fixtures.hpp"
#include "imaging/pixels.hpp"
#include "json/value.hpp"
#include "sim.hpp"
#include "temp_dir.hpp"

namespace marlix::testing {
namespace {

namespace fs = std::filesystem;

struct Shape {
  int width, height;
};
constexpr Shape kShapes[] = {{1, 1}, {1, 5000}, {5000, 1}, {7, 20000}, {20000, 7}};

struct Source {
  fs::path path;
  Shape shape;
};

std::vector<Source> write_sources(const fs::path& dir) {
  fs::create_directories(dir);
  std::vector<Source> out;
  for (const Shape s : kShapes) {
    const std::string stem = std::to_string(s.width) + "x" + std::to_string(s.height);
    out.push_back({dir / (stem + ".png"), s});
    write_text_file(out.back().path, flat_png(s.width, s.height, 3));
    out.push_back({dir / (stem + ".jpg"), s});
    write_text_file(out.back().path, flat_jpeg(s.width, s.height, {30, 160, 220}));
  }
  return out;
}

imaging::Size header_size(const fs::path& path, imaging::Format format) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  auto size = imaging::read_size(fd, format);
  ::close(fd);
  return size ? *size : imaging::Size{};
}

std::string path_arg(const fs::path& p) {
  return json::Value{{"path", p.string()}}.dump();
}

TEST(DegenerateImagesHost, EveryCommandAnswersAndTheHostLives) {
  Sim sim;
  sim.config(json::Value{{"generation_ms", 0}});
  BrowserHost host;
  TempDir work;
  const auto sources = write_sources(work.path() / "in");

  for (const auto& s : sources) {
    SCOPED_TRACE(s.path.filename().string());
    const auto thumb = host.call("preview_thumbnail", path_arg(s.path));
    ASSERT_TRUE(thumb.ok) << thumb.error;
    const imaging::Size fit = imaging::fit_into_box(s.shape.width, s.shape.height, 512);
    EXPECT_EQ(header_size(json::Value::parse(thumb.value_json).get<std::string>(), imaging::Format::Jpeg), fit);

    const auto viewer = host.call("preview_viewer_image", path_arg(s.path));
    ASSERT_TRUE(viewer.ok) << viewer.error;
    const json::Value shown = json::Value::parse(viewer.value_json);
    const imaging::Size viewer_fit = s.shape.width > 4096 || s.shape.height > 4096
                                         ? imaging::fit_into_box(s.shape.width, s.shape.height, 4096)
                                         : imaging::Size{s.shape.width, s.shape.height};
    EXPECT_EQ((imaging::Size{shown["width"].get<int>(), shown["height"].get<int>()}), viewer_fit);
    if (!shown["is_original"].get<bool>()) {
      EXPECT_EQ(header_size(shown["path"].get<std::string>(), imaging::Format::Jpeg), viewer_fit);
    }

    const auto url = host.call("image_data_url", path_arg(s.path));
    ASSERT_TRUE(url.ok) << url.error;
    EXPECT_EQ(url.value_json.rfind("\"data:image/", 0), 0u);
    const auto resolved = host.call("resolve_preview_source",
                                    json::Value{{"request", {{"role", "result"}, {"path", s.path.string()}}}}.dump());
    ASSERT_TRUE(resolved.ok) << resolved.error;
    EXPECT_EQ(json::Value::parse(resolved.value_json)["status"], "ready");
  }

  // A batch run over all ten: each upload is prepared (decoded for its size), and each result the simulator makes
  // in its input's size is saved.
  json::Value config =
      batch_run_config((work.path() / "in").string(), (work.path() / "out").string(), sim.url(), kDemoToken);
  config["move_processed_inputs"] = false;
  config["concurrency"] = 4;
  const auto run = host.call("start_processing", json::Value{{"config", config}}.dump());
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.value_json, R"({"failed":0,"succeeded":10})");

  // Asset items: the simulator's result (its reference's size, PNG or JPEG) re-encoded to the other format.
  for (const bool jpeg_results : {false, true}) {
    sim.config(json::Value{{"server_result_format", jpeg_results ? "jpeg" : "png"}});
    const std::string extension = jpeg_results ? ".png" : ".jpg";
    for (const auto& s : sources) {
      SCOPED_TRACE(s.path.filename().string() + " as " + extension);
      const fs::path output =
          work.path() / "assets" / (s.path.stem().string() + "-" + s.path.extension().string().substr(1) + extension);
      json::Value input{{"item_id", "item"},
                        {"batch_run_id", "run"},
                        {"index", 0},
                        {"total", 1},
                        {"asset", "hero"},
                        {"asset_type", "character"},
                        {"model", "gpt-image-2"},
                        {"quality", "high"},
                        {"aspect_ratio", "1:1"},
                        {"references", {s.path.string()}},
                        {"prompt", "a knight"},
                        {"source", "s"},
                        {"output", output.string()},
                        {"backend", "xais"},
                        {"base_url", ""},
                        {"api_key", ""},
                        {"cloud_server", sim.url()},
                        {"token", kDemoToken}};
      const auto item = host.call("generate_asset_batch_item", json::Value{{"input", input}}.dump());
      ASSERT_TRUE(item.ok) << item.error;
      EXPECT_EQ(json::Value::parse(item.value_json)["status"], "completed") << item.value_json;
      const auto written = header_size(output, jpeg_results ? imaging::Format::Png : imaging::Format::Jpeg);
      // The simulator keeps each side within 8192.
      EXPECT_EQ(written, (imaging::Size{std::min(s.shape.width, 8192), std::min(s.shape.height, 8192)}));
    }
  }
  EXPECT_TRUE(host.call("local_image_file_exists", path_arg(sources.front().path)).ok);
}

}  // namespace
}  // namespace marlix::testing
