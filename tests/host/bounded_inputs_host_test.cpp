// A main image of 1 GiB (a PNG signature, then a sparse file) named to every run that uploads a local image: the
// size is refused before the file is read, so the run fails with a clear text, nothing reaches a server, and the
// host's peak memory stays far below the file's size.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "batch_config.hpp"
#include "browser_host.hpp"
#include "host_session.hpp"
#include "json/value.hpp"
#include "sim.hpp"
#include "temp_dir.hpp"

namespace marlix::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTooLarge = "文件过大（超过 512 MiB）";
constexpr std::uint64_t kMiB = 1024 * 1024;

void write_sparse_png(const fs::path& path, std::uint64_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const char signature[] = "\x89PNG\r\n\x1a\n";
  ASSERT_EQ(::write(fd, signature, 8), 8);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

// The peak resident memory of a process, from /proc (kB there).
std::uint64_t peak_rss_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Every request that carried an upload to a server or an image host.
std::size_t uploads(Sim& sim) {
  std::size_t n = 0;
  for (const char* route : {"media.upload", "toapis.upload", "imghost.upload", "anonhost.upload"}) {
    n += sim.log({{"route", route}}).size();
  }
  return n;
}

TEST(BoundedInputsHost, AGigabyteMainImageIsRefusedUnreadOnEveryRoute) {
  Sim sim;
  sim.config(json::Value{{"generation_ms", 0}, {"async_task_ms", 0}});
  BrowserHost host(simulator_direct_route_env(sim.settings()));
  TempDir work;
  const fs::path in = work.path() / "in";
  fs::create_directories(in);
  const fs::path big = in / "big.png";
  write_sparse_png(big, 1024 * kMiB);
  const std::uint64_t peak_before = peak_rss_bytes(host.process().pid());
  ASSERT_GT(peak_before, 0u);

  // A batch item on the server route and on a direct route.
  for (const char* backend : {"xais", "ai521_async"}) {
    SCOPED_TRACE(backend);
    sim.clear_log();
    json::Value config = batch_run_config(in.string(), (work.path() / "out").string(), sim.url(), kDemoToken);
    config["backend"] = backend;
    config["move_processed_inputs"] = false;
    const auto run = host.call("start_processing", json::Value{{"config", config}}.dump());
    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_EQ(run.value_json, R"({"failed":1,"succeeded":0})");
    const auto runs = host.call("get_batch_runs", "{}");
    ASSERT_TRUE(runs.ok) << runs.error;
    const json::Value newest = json::Value::parse(runs.value_json)[0];
    const auto items = host.call("get_batch_items", json::Value{{"batchRunId", newest["id"]}}.dump());
    ASSERT_TRUE(items.ok) << items.error;
    const json::Value rows = json::Value::parse(items.value_json);
    ASSERT_EQ(rows.size(), 1u);
    // The item's row carries the batch's own text for a read failure.
    EXPECT_EQ(rows[0]["errorMessage"], "图片读取失败，请检查文件或文件夹") << rows[0].dump();
    EXPECT_EQ(uploads(sim), 0u);
  }

  // A single-frame run's main image.
  sim.clear_log();
  json::Value single{{"prompt", "a cat"},
                     {"backend", "xais"},
                     {"model", "gpt-image-2"},
                     {"aspectRatio", "1:1"},
                     {"sourceImagePath", big.string()},
                     {"cloudServer", sim.url()},
                     {"token", kDemoToken},
                     {"traceId", "trace-big"}};
  const auto frame = host.call("start_single_frame_task", json::Value{{"input", single}}.dump());
  const std::string frame_text = frame.ok ? frame.value_json : frame.error;
  EXPECT_NE(frame_text.find(kTooLarge), std::string::npos) << frame_text;
  EXPECT_EQ(uploads(sim), 0u);

  // The previews and the data URL read the file too.
  for (const char* command : {"preview_thumbnail", "image_data_url"}) {
    const auto r = host.call(command, json::Value{{"path", big.string()}}.dump());
    EXPECT_FALSE(r.ok) << command;
    EXPECT_NE(r.error.find(kTooLarge), std::string::npos) << command << ": " << r.error;
  }

  const std::uint64_t peak_after = peak_rss_bytes(host.process().pid());
  EXPECT_LT(peak_after - peak_before, 64 * kMiB)
      << "peak " << peak_before / kMiB << " -> " << peak_after / kMiB << " MiB";
}

}  // namespace
}  // namespace marlix::testing
