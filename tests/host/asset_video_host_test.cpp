// Asset items and video results through the browser host against the simulator: the commands as the page calls
// them, the save and open dialogs answered through the test routes, and a host killed halfway through a video.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <future>
#include <random>
#include <thread>

#include "browser_host.hpp"
#include "folder_watch.hpp"
#include "host_session.hpp"
#include "image_fixtures.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "sim.hpp"
#include "support/base64.hpp"

namespace marlix::testing {
namespace {

namespace fs = std::filesystem;

// The seed is fixed, so the same length gives the same bytes on every run and a failure can be
// repeated.
std::string noise(std::size_t n) {
  std::mt19937 gen(11);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Every regular file under `dir`, relative, hidden working folders included.
std::vector<std::string> files_under(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // Paths are made relative so that a test can tell by the prefix which folder a file lies in.
    if (e.is_regular_file()) found.push_back(fs::relative(e.path(), dir).string());
  }
  return found;
}

// Runs a real host against a simulator. The simulator is shared by the whole suite and reset
// before each test, while the host is created anew for each one and the work folder lies under
// that host's home.
class AssetVideoHost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sim_ = new Sim(); }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  void SetUp() override {
    sim_->reset();
    sim_->clock(json::Value{{"speed", 20}});
    sim_->config(json::Value{{"generation_ms", 0}});
    // The host finds the simulator through the environment built here, so the simulator has to be
    // there first.
    host = std::make_unique<BrowserHost>(simulator_direct_route_env(sim_->settings()));
    dir = host->home() / "work";
    fs::create_directories(dir);
  }

  // Queues answers for the coming dialogs, used in order: a path is a choice, null is a cancel,
  // and an object with nonLocal stands for a choice that is not a local file.
  void answer_dialogs(const json::Value& answers) {
    const auto r = host->post("test/dialogs", json::write(json::Value{{"answers", answers}}));
    ASSERT_EQ(r.status, 200) << r.body;
  }
  json::Value dialogs_seen() { return (*json::parse_value(host->post("test/dialogs/seen", "").body))["value"]; }
  // Places the bytes on the simulator and returns their address. Base64 is needed because JSON
  // text cannot carry arbitrary bytes.
  std::string serve(const std::string& path, const std::string& bytes) {
    return sim_->file(json::Value{{"path", path}, {"base64", base64::encode(bytes)}})["url"].get<std::string>();
  }

  static Sim* sim_;
  std::unique_ptr<BrowserHost> host;
  fs::path dir;
};
Sim* AssetVideoHost::sim_ = nullptr;

// Runs the same item once for each backend, each into its own folder, so that a file from one pass
// cannot satisfy the check of the next.
TEST_F(AssetVideoHost, AssetItemsReplyOnTheServerRouteAndEachDirectBackend) {
  write_text_file(dir / "ref.png", flat_png(6, 4, 3));
  for (const std::string backend : {"xais", "xais_async", "ai521_async", "dbgoc_async"}) {
    SCOPED_TRACE(backend);
    const std::string output = (dir / backend / "hero.png").string();
    json::Value input{{"item_id", "item-" + backend},
                      {"batch_run_id", "run"},
                      {"index", 0},
                      {"total", 1},
                      {"asset", "hero"},
                      {"asset_type", "character"},
                      {"model", "gpt-image-2"},
                      {"quality", "high"},
                      {"aspect_ratio", "1:1"},
                      {"references", {(dir / "ref.png").string()}},
                      {"prompt", "a knight"},
                      {"source", "s"},
                      {"output", " " + output + " "},
                      {"backend", backend},
                      {"base_url", ""},
                      {"api_key", ""},
                      {"cloud_server", sim_->url()},
                      {"token", kDemoToken}};
    const auto r = host->call("generate_asset_batch_item", json::write(json::Value{{"input", input}}));
    ASSERT_TRUE(r.ok) << r.error;
    const auto reply = json::Value::parse(r.value_json);
    // Compared as text because the order of the keys matters here, and looking members up in the
    // parsed reply would not show it.
    EXPECT_EQ(r.value_json.rfind(R"({"itemId":"item-)" + backend + R"(","outputPath":)", 0), 0u) << r.value_json;
    // The input had a space on each side of the path; the reply carries the trimmed one.
    EXPECT_EQ(reply["outputPath"], output);
    EXPECT_EQ(reply["status"], "completed");
    // A PNG file begins with the byte 0x89 followed by the letters "PNG", hence the offset of 1.
    EXPECT_EQ(read_text_file(output).substr(1, 3), "PNG");
  }
  // A missing key is the reader's message naming it.
  const auto missing = host->call("generate_asset_batch_item", R"({"input":{"item_id":"x"}})");
  ASSERT_FALSE(missing.ok);
  EXPECT_NE(missing.error.find("batch_run_id"), std::string::npos) << missing.error;
}

// Follows the dialogs through picking, cancelling and refusal, then downloads the same video as
// numbered versions.
TEST_F(AssetVideoHost, DialogsOfTheTaskFileAndTheSavedVideo) {
  answer_dialogs(json::Value{(dir / "tasks.jsonl").string(), nullptr});
  auto picked = host->call("select_jsonl_file");
  ASSERT_TRUE(picked.ok) << picked.error;
  EXPECT_EQ(picked.value_json, json::write(json::Value((dir / "tasks.jsonl").string())));
  auto cancelled = host->call("select_jsonl_file");
  ASSERT_TRUE(cancelled.ok) << cancelled.error;
  EXPECT_EQ(cancelled.value_json, "null");
  EXPECT_EQ(json::write(dialogs_seen()),
            R"([{"mode":"openFile","filters":[{"name":"JSONL","extensions":["jsonl"]}],"proposedName":""},)"
            R"({"mode":"openFile","filters":[{"name":"JSONL","extensions":["jsonl"]}],"proposedName":""}])");

  const std::string bytes = noise(1 << 20);
  const std::string url = serve("/videos/final.mp4", bytes);
  const fs::path chosen = dir / "saved.mp4";
  // Content already at the chosen path shows below that saving replaces an existing file.
  write_text_file(chosen, "earlier");
  answer_dialogs(json::Value{nullptr, chosen.string(), json::Value{{"nonLocal", true}}});
  auto none = host->call("save_video_result", json::write(json::Value{{"url", url}, {"defaultName", ""}}));
  ASSERT_TRUE(none.ok) << none.error;
  EXPECT_EQ(none.value_json, "null");
  // The dialog comes before the download, so a cancelled save sends no request to the simulator.
  EXPECT_TRUE(sim_->log().empty());
  auto saved = host->call("save_video_result", json::write(json::Value{{"url", url}, {"defaultName", "A.MP4"}}));
  ASSERT_TRUE(saved.ok) << saved.error;
  EXPECT_EQ(saved.value_json, json::write(json::Value(chosen.string())));
  EXPECT_EQ(read_text_file(chosen), bytes);
  auto refused = host->call("save_video_result", json::write(json::Value{{"url", url}, {"defaultName", "a"}}));
  EXPECT_EQ(refused.error, "保存路径无效");
  const auto seen = dialogs_seen();
  // Three, not five: the two dialogs of the task file part are no longer in the list.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(json::write(seen[0]), R"({"mode":"saveFile","filters":[{"name":"视频","extensions":["mp4"]}],)"
                                  R"("proposedName":"marlix-video.mp4"})");
  // "A.MP4" already ends in the extension, whatever its case, and is kept; "a" gains ".mp4", and
  // the blank name above became the default one.
  EXPECT_EQ(seen[1]["proposedName"], "A.MP4");
  EXPECT_EQ(seen[2]["proposedName"], "a.mp4");

  // Versions beside an output, then listed.
  const std::string output = (dir / "clip.mp4").string();
  // The same output twice: the first download finds no version and takes 1, the second finds 1 and
  // takes 2. The earlier saved.mp4 does not count, since its name does not start with "clip_v".
  for (int i = 0; i < 2; ++i) {
    auto r = host->call("download_video_result", json::write(json::Value{{"url", url}, {"output", output}}));
    ASSERT_TRUE(r.ok) << r.error;
  }
  auto listed = host->call("list_video_versions", json::write(json::Value{{"output", output}}));
  ASSERT_TRUE(listed.ok) << listed.error;
  EXPECT_EQ(listed.value_json,
            json::write(json::Value{(dir / "clip_v01.mp4").string(), (dir / "clip_v02.mp4").string()}));
}

// Kills the host while a download is waiting for more data and checks that nothing has appeared
// under a version name.
TEST_F(AssetVideoHost, AHostKilledHalfwayThroughAVideoLeavesOnlyAHiddenTemporary) {
  const std::string bytes = noise(2 << 20);
  const std::string half = bytes.substr(0, bytes.size() / 2);
  // The simulator sends the first 1 MiB and then holds the connection open, so the download can
  // neither finish nor fail by itself.
  sim_->script(json::Value{{"route", "files.get"},
                           {"path", "/videos/slow.mp4"},
                           {"chunks", {json::Value{{"base64", base64::encode(half)}}}},
                           {"end", "hold"}});
  const std::string url = sim_->origin("files") + "/videos/slow.mp4";
  const std::string args = json::write(json::Value{{"url", url}, {"output", (dir / "clip.mp4").string()}});
  // The call blocks until the host answers or goes away, so it runs on a second thread while this
  // one watches the folder and kills the host.
  auto running = std::async(std::launch::async, [&] {
    try {
      return host->call("download_video_result", args).ok;
    } catch (const std::exception&) {
      return false;  // the host went away before answering
    }
  });
  // This shows only that the request has arrived, not that any bytes are on disk; the wait below
  // covers that.
  sim_->wait_for({{"route", "files.get"}});
  // Halfway: the first half of the body is on disk in the temporary file, and the simulator holds the rest.
  const fs::path working = dir / ".marlix_saving";
  auto written = [&] {
    std::error_code ec;
    // The folder may not exist yet. With an error code the iterator is then simply empty, and the
    // check returns false instead of throwing.
    for (const auto& e : fs::directory_iterator(working, ec)) {
      // The exact size means that the whole first half has been written.
      if (e.file_size(ec) == half.size()) return true;
    }
    return false;
  };
  FolderWatch watch;
  ASSERT_TRUE(watch.add(dir));
  bool watching_working = false;
  ASSERT_TRUE(watch.wait_until([&] {
    // The working folder is made by the download; its writes are watched from the moment it is seen.
    if (!watching_working) watching_working = watch.add(working);
    return written();
  }));
  // SIGKILL cannot be handled, so the host gets no chance to remove its temporary file.
  ASSERT_TRUE(host->process().stop(SIGKILL).has_value());
  // Collected after the kill, because until then the call would still be waiting for its answer.
  EXPECT_FALSE(running.get());
  // Without this check the loop below would also pass on an empty folder.
  EXPECT_FALSE(files_under(dir).empty());
  for (const auto& f : files_under(dir)) EXPECT_EQ(f.rfind(".marlix_saving/", 0), 0u) << f;
}

}  // namespace
}  // namespace marlix::testing
