// Video results on disk: the version names and their listing, downloads into new versions (never over an earlier
// one, never a partial file), every failure text, and saving one video through the save dialog.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <random>
#include <set>

#include "await.hpp"
#include "net/client.hpp"
#include "sim.hpp"
#include "support/atomic_save.hpp"
#include "support/base64.hpp"
#include "test_core.hpp"
#include "video_batch/video_results.hpp"

namespace marlix {
namespace {

namespace fs = std::filesystem;
using testing::log_header;
using testing::read_text_file;
using testing::run_awaitable;
using testing::write_text_file;
using namespace video_batch;

// The fixed seed gives the same bytes on every run, so a failure can be repeated. The bytes take
// all values, including NUL and invalid UTF-8, which shows up any handling of a video as text.
std::string noise(std::size_t n) {
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// The visible entries of a folder (its hidden working folders left out) by name.
std::set<std::string> visible_names(const fs::path& dir) {
  // The folder must exist, since this iterator throws otherwise.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (n.front() != '.') names.insert(n);
  }
  return names;
}

// Files left inside the hidden working folder of `dir`.
std::size_t leftover_temporaries(const fs::path& dir) {
  const fs::path working = dir / kSavingFolderName;
  // A working folder that was never made counts as empty; iterating over it would throw.
  if (!fs::exists(working)) return 0;
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(working), fs::directory_iterator()));
}

TEST(VideoVersionNames, NumbersStemsAndExtensions) {
  struct Case {
    std::string name;
    std::optional<std::uint32_t> number;
  } cases[] = {
      {"clip_v01.mp4", 1},
      {"clip_v07.MP4", 7},
      {"clip_v1.mp4", 1},
      {"clip_v100.mp4", 100},
      {"clip_v.mp4", {}},
      {"clip_v2a.mp4", {}},
      {"Clip_v03.mp4", {}},
      {"clip_V03.mp4", {}},
      {"clip_v03.webm", {}},
      {"clip_v03", {}},
      {"clip_v4294967295.mp4", 4294967295u},
      {"clip_v4294967296.mp4", {}},
      {"clip_v-1.mp4", {}},
      {"xclip_v01.mp4", {}},
  };
  // The stem and the "_v" are matched by case, the extension is not. Everything between them must
  // be digits that fit 32 bits: 4294967295 is accepted, one more is no version at all rather than
  // a wrapped number.
  for (const auto& c : cases) EXPECT_EQ(version_number_of(c.name, "clip", "mp4"), c.number) << c.name;

  EXPECT_EQ(version_stem("/v/clip.mp4"), "clip");
  EXPECT_EQ(version_stem("/v/clip"), "clip");
  // The extension keeps its own case; a missing one or a lone dot falls back to .mp4.
  EXPECT_EQ(version_extension("/v/clip.MP4"), ".MP4");
  EXPECT_EQ(version_extension("/v/clip"), ".mp4");
  EXPECT_EQ(version_extension("/v/clip."), ".mp4");
  // Numbers are padded to two digits and simply grow wider from 100 on.
  EXPECT_EQ(version_file_stem("clip", 1), "clip_v01");
  EXPECT_EQ(version_file_stem("clip", 99), "clip_v99");
  EXPECT_EQ(version_file_stem("clip", 100), "clip_v100");

  // A blank name gets the default and others are trimmed. The ending is added unless it is already
  // mp4 in either case, so b.webm becomes b.webm.mp4.
  EXPECT_EQ(proposed_video_name(""), "marlix-video.mp4");
  EXPECT_EQ(proposed_video_name("  "), "marlix-video.mp4");
  EXPECT_EQ(proposed_video_name(" a "), "a.mp4");
  EXPECT_EQ(proposed_video_name("A.MP4"), "A.MP4");
  EXPECT_EQ(proposed_video_name("b.webm"), "b.webm.mp4");
}

// One simulator serves the whole suite, while the core and its temporary folder are new for each
// test because they are members of the fixture. The helpers run the coroutines to their end, so a
// test reads as plain sequential steps.
class VideoResults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sim_ = new testing::Sim(); }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  void SetUp() override {
    // The simulator outlives the single test, and tests look at requests by position or expect an
    // empty log, so they must not inherit anything from the one before.
    sim_->reset();
    // A subfolder, so that a test can put helper files beside it without them appearing in the
    // listings of the output folder.
    dir = tc.dir.path() / "v";
    fs::create_directories(dir);
  }

  Result<json::Value> download(const std::string& url, const std::string& output) {
    return run_awaitable(tc.runtime, download_video_result(tc.core, url, output));
  }
  Result<json::Value> save_as(const std::string& url, const std::string& name) {
    return run_awaitable(tc.runtime, save_video_result(tc.core, url, name));
  }
  // Registers the bytes under the path and returns the address to fetch them from. Base64 carries
  // them because a JSON string cannot hold arbitrary bytes.
  std::string serve(const std::string& path, const std::string& bytes) {
    return sim_
        ->file(json::Value{{"path", path}, {"base64", base64::encode(bytes)}, {"content_type", "video/mp4"}})["url"]
        .get<std::string>();
  }
  // The bare origin, for addresses that are not registered or must reach the download unescaped.
  std::string files() const { return sim_->origin("files"); }

  static testing::Sim* sim_;
  testing::TestCore tc;
  fs::path dir;
};
testing::Sim* VideoResults::sim_ = nullptr;

TEST_F(VideoResults, ListingKeepsOnlyVersionFilesInNumberOrder) {
  // Written out of order, with near misses in between. Sorted by name, v100 would come before v9,
  // so the expected list below shows that the number decides.
  for (const char* name : {"clip_v07.MP4", "clip_v100.mp4", "clip_v01.mp4", "clip_v.mp4", "clip_v2a.mp4",
                           "Clip_v03.mp4", "clip_v9.mp4", "clip.mp4", "clip_v05.webm"}) {
    write_text_file(dir / name, "x");
  }
  fs::create_directories(dir / "clip_v04.mp4");  // a folder is no version

  // The blanks around the path must be trimmed before its folder and stem are taken.
  auto listed = list_video_versions(tc.core, " " + (dir / "clip.mp4").string() + " ");
  ASSERT_TRUE(listed.has_value()) << listed.error();
  const json::Value expected = {(dir / "clip_v01.mp4").string(), (dir / "clip_v07.MP4").string(),
                                (dir / "clip_v9.mp4").string(), (dir / "clip_v100.mp4").string()};
  EXPECT_EQ(*listed, expected);
  // One more than the highest number, 100 + 1; the free numbers between 1 and 100 are not filled.
  EXPECT_EQ(next_video_version_name(dir, "clip", ".mp4"), 101u);
  // Leading dots and the case of the extension make no difference to the count.
  EXPECT_EQ(next_video_version_name(dir, "clip", "..MP4"), 101u);
  EXPECT_EQ(next_video_version_name(dir, "other", "mp4"), 1u);
  // A missing folder counts as one without versions, so numbering starts at 1.
  EXPECT_EQ(next_video_version_name(dir / "missing", "clip", "mp4"), 1u);

  // Without an extension the output lists its mp4 versions.
  EXPECT_EQ(list_video_versions(tc.core, (dir / "clip").string())->size(), 4u);
  // No parent, an empty one, or a missing folder: nothing to list.
  EXPECT_EQ(*list_video_versions(tc.core, "clip.mp4"), json::Value::array());
  EXPECT_EQ(*list_video_versions(tc.core, "/"), json::Value::array());
  EXPECT_EQ(*list_video_versions(tc.core, (dir / "none" / "clip.mp4").string()), json::Value::array());
  // A blank path is an error, unlike a path that merely has nothing to list.
  EXPECT_EQ(list_video_versions(tc.core, "  ").error(), "输出路径为空");
  // The explicit length keeps the NUL, which a plain literal would lose. Such a path yields an
  // empty list, not an error.
  EXPECT_EQ(*list_video_versions(tc.core, (dir / "clip.mp4").string() + std::string("\0", 1)), json::Value::array());
}

TEST_F(VideoResults, EachDownloadIsANewWholeVersionBesideTheOutput) {
  const std::string bytes = noise(3 << 20);
  const std::string url = serve("/videos/result.mp4", bytes);
  write_text_file(dir / "clip_v01.mp4", "one");
  write_text_file(dir / "clip_v07.MP4", "seven");

  auto saved = download("  " + url + "  ", "  " + (dir / "clip.mp4").string() + "  ");
  ASSERT_TRUE(saved.has_value()) << saved.error();
  // The highest number present is 7, found despite its upper-case extension, so this one is 8. The
  // new file takes the extension of the output, not that of its neighbour.
  EXPECT_EQ(*saved, (dir / "clip_v08.mp4").string());
  EXPECT_EQ(read_text_file(dir / "clip_v08.mp4"), bytes);
  EXPECT_EQ(read_text_file(dir / "clip_v07.MP4"), "seven");
  EXPECT_FALSE(fs::exists(dir / "clip.mp4"));  // the output itself is never written
  // The bytes pass through a hidden working folder; after success nothing may remain there.
  EXPECT_EQ(leftover_temporaries(dir), 0u);

  const auto entry = sim_->wait_for({{"route", "files.get"}}).at(0);
  // The whole header is compared, so a change to the client's name must be made here too.
  EXPECT_EQ(log_header(entry, "user-agent"), "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Marlix/video-batch");

  // An output without extension, in a folder still to be made.
  auto first = download(url, (dir / "new" / "deeper" / "take").string());
  ASSERT_TRUE(first.has_value()) << first.error();
  // Missing parents are created at every level, and the absent extension becomes .mp4.
  EXPECT_EQ(*first, (dir / "new" / "deeper" / "take_v01.mp4").string());

  // An address with Chinese and a space is fetched with both escaped.
  const std::string chinese = serve("/videos/成片 1.mp4", "small");
  // The address is built by hand rather than taken from the serve call, so the download itself
  // receives the raw characters and has to escape them.
  auto escaped = download(files() + "/videos/成片 1.mp4", (dir / "c.mp4").string());
  ASSERT_TRUE(escaped.has_value()) << escaped.error() << chinese;
  EXPECT_EQ(read_text_file(dir / "c_v01.mp4"), "small");
  // Index 2 is the third fetch of this test. Each Chinese character becomes three escaped bytes
  // and the space %20, while the slashes stay as they are.
  EXPECT_EQ(sim_->wait_for({{"route", "files.get"}}, 3).at(2)["target"], "/videos/%E6%88%90%E7%89%87%201.mp4");
}

TEST_F(VideoResults, DownloadsOfOneOutputAtOnceKeepEveryVersion) {
  const std::string bytes = noise(1 << 20);
  const std::string url = serve("/videos/same.mp4", bytes);
  // Held back so that all three bodies arrive together and count the same next number.
  sim_->script(json::Value{{"route", "files.get"}, {"delay_ms", 300}, {"times", 3}});
  std::vector<std::future<Result<json::Value>>> running;
  for (int i = 0; i < 3; ++i) {
    // Each download gets its own strand, so none is serialised behind another, and spawning
    // returns at once. The futures are read only after all three have started.
    running.push_back(boost::asio::co_spawn(boost::asio::make_strand(tc.runtime.executor()),
                                            download_video_result(tc.core, url, (dir / "clip.mp4").string()),
                                            boost::asio::use_future));
  }
  std::set<std::string> paths;
  for (auto& f : running) {
    auto r = f.get();
    ASSERT_TRUE(r.has_value()) << r.error();
    // A set drops duplicates: if two downloads reported the same path, fewer than three names
    // would remain and the comparison below would fail. It also leaves open which download gets
    // which number.
    paths.insert(r->get<std::string>());
  }
  EXPECT_EQ(paths, (std::set<std::string>{(dir / "clip_v01.mp4").string(), (dir / "clip_v02.mp4").string(),
                                          (dir / "clip_v03.mp4").string()}));
  // Distinct names alone would not show that one body had overwritten or mixed with another.
  for (const auto& p : paths) EXPECT_EQ(read_text_file(p), bytes) << p;
  EXPECT_EQ(leftover_temporaries(dir), 0u);
}

// Covers the failures in the order a download meets them: the arguments, the folder, the reply's
// status and emptiness, the connection, then the body. Whatever the stage, the output folder must
// look as it did before.
TEST_F(VideoResults, FailedDownloadsLeaveNoFile) {
  const std::string url = serve("/videos/big.mp4", noise(2 << 20));
  // An ordinary file used as a parent folder makes creating the directory fail. It lies outside
  // the output folder, so the emptiness check below still holds.
  write_text_file(tc.dir.path() / "plain-file", "x");
  struct Case {
    std::string label;
    json::Value scenario;  // null: none
    std::string url;
    // Kept as a string object, not a C string, because one row has a NUL inside its path.
    std::string output;
    std::string error_start;
  } cases[] = {
      {"blank address", nullptr, " \t", (dir / "clip.mp4").string(), "结果地址为空"},
      {"blank output", nullptr, url, " ", "输出路径为空"},
      {"root output", nullptr, url, "/", "输出路径没有父目录"},
      {"folder under a file", nullptr, url, (tc.dir.path() / "plain-file" / "clip.mp4").string(),
       "创建输出目录失败: Not a directory (os error 20)"},
      {"NUL in the output", nullptr, url, (dir / "clip.mp4").string() + std::string("\0/x.mp4", 7),
       "创建输出目录失败: Invalid argument (os error 22)"},
      {"404", nullptr, files() + "/videos/missing.mp4", (dir / "clip.mp4").string(),
       "下载视频失败: HTTP 404 Not Found"},
      {"599", json::Value{{"route", "files.get"}, {"status", 599}, {"text", "odd"}}, url, (dir / "clip.mp4").string(),
       "下载视频失败: HTTP 599 <unknown status code>"},
      {"204", json::Value{{"route", "files.get"}, {"status", 204}, {"text", ""}}, url, (dir / "clip.mp4").string(),
       "下载视频失败: empty reply body (HTTP 204 No Content)"},
      {"200 without bytes", json::Value{{"route", "files.get"}, {"status", 200}, {"text", ""}}, url,
       (dir / "clip.mp4").string(), "下载视频失败: empty reply body (HTTP 200 OK)"},
      {"file scheme", nullptr, "file:///etc/passwd", (dir / "clip.mp4").string(),
       "下载视频失败: GET file:///etc/passwd: unsupported URL scheme"},
      {"ftp scheme", nullptr, "ftp://127.0.0.1/v.mp4", (dir / "clip.mp4").string(), "下载视频失败: GET ftp://"},
      {"refused", nullptr, "http://127.0.0.1:" + std::to_string(sim_->closed_port()) + "/v.mp4",
       (dir / "clip.mp4").string(), "下载视频失败: GET http://127.0.0.1:"},
      {"reset mid-body", json::Value{{"route", "files.get"}, {"fault", "reset_mid_body"}}, url,
       (dir / "clip.mp4").string(), "读取视频数据失败: "},
      {"truncated", json::Value{{"route", "files.get"}, {"fault", "truncate"}}, url, (dir / "clip.mp4").string(),
       "读取视频数据失败: "},
      {"chunked without end", json::Value{{"route", "files.get"}, {"fault", "chunked_no_end"}}, url,
       (dir / "clip.mp4").string(), "读取视频数据失败: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Rows without a scenario get the simulator's ordinary answer.
    if (!c.scenario.is_null()) sim_->script(c.scenario);
    auto r = download(c.url, c.output);
    ASSERT_FALSE(r.has_value()) << r->dump();
    // A prefix is enough, since some messages end in a port number or in details of the broken
    // connection.
    EXPECT_EQ(r.error().rfind(c.error_start, 0), 0u) << r.error();
    // Checked after every row, so a leftover is reported under the label of the row that caused
    // it.
    EXPECT_TRUE(visible_names(dir).empty());
    EXPECT_EQ(leftover_temporaries(dir), 0u);
  }
}

// Follows the order of a save: the address is checked, the dialog asks, the video is fetched, and
// only a complete body takes the place of the chosen file.
TEST_F(VideoResults, SaveAsAsksWithTheProposedNameAndReplacesOnlyAWholeVideo) {
  const std::string bytes = noise(2 << 20);
  const std::string url = serve("/videos/keep.mp4", bytes);
  const fs::path chosen = dir / "chosen.mp4";
  write_text_file(chosen, "earlier video");

  // Cancel: null, and nothing is fetched.
  auto cancelled = save_as(url, "");
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_TRUE(cancelled->is_null());
  ASSERT_EQ(tc.host.dialog_requests().size(), 1u);
  const DialogRequest seen = tc.host.dialog_requests().at(0);
  EXPECT_EQ(seen.mode, DialogRequest::Mode::SaveFile);
  EXPECT_EQ(seen.proposed_name, "marlix-video.mp4");
  ASSERT_EQ(seen.filters.size(), 1u);
  EXPECT_EQ(seen.filters[0].name, "视频");
  EXPECT_EQ(seen.filters[0].extensions, std::vector<std::string>{"mp4"});
  // Registering the file does not count as a request, so an empty log means the video was not
  // fetched before the user had chosen.
  EXPECT_TRUE(sim_->log().empty());

  // A choice without a local path.
  tc.host.queue_dialog_answer(DialogAnswer{{}, true});
  EXPECT_EQ(save_as(url, "a").error(), "保存路径无效");
  EXPECT_EQ(tc.host.dialog_requests().back().proposed_name, "a.mp4");
  EXPECT_EQ(save_as(" ", "a").error(), "结果地址为空");
  EXPECT_EQ(tc.host.dialog_requests().size(), 2u);  // a blank address asks nothing

  // A body cut short keeps the earlier file untouched.
  sim_->script(json::Value{{"route", "files.get"}, {"fault", "reset_mid_body"}});
  tc.host.queue_dialog_answer(DialogAnswer{{chosen}, false});
  auto cut = save_as(url, "A.MP4");
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().rfind("读取视频数据失败: ", 0), 0u) << cut.error();
  EXPECT_EQ(tc.host.dialog_requests().back().proposed_name, "A.MP4");
  // The fetch had already begun when it broke, so the bytes received so far must have gone
  // somewhere other than the chosen file.
  EXPECT_EQ(read_text_file(chosen), "earlier video");

  tc.host.queue_dialog_answer(DialogAnswer{{dir / "gone.mp4"}, false});
  EXPECT_EQ(save_as(files() + "/videos/missing.mp4", "x").error(), "下载视频失败: HTTP 404 Not Found");
  // With no earlier file at the chosen place, a failure must not leave an empty one behind either.
  EXPECT_FALSE(fs::exists(dir / "gone.mp4"));

  // A whole body replaces it.
  tc.host.queue_dialog_answer(DialogAnswer{{chosen}, false});
  auto saved = save_as(url, "x");
  ASSERT_TRUE(saved.has_value()) << saved.error();
  // The chosen path is used exactly as given, without a version number, and an existing file there
  // is replaced.
  EXPECT_EQ(*saved, chosen.string());
  EXPECT_EQ(read_text_file(chosen), bytes);
  // One visible name shows that neither the failed attempts nor the replacement left a second file
  // beside it.
  EXPECT_EQ(visible_names(dir), (std::set<std::string>{"chosen.mp4"}));
  EXPECT_EQ(leftover_temporaries(dir), 0u);
}

}  // namespace
}  // namespace marlix
