// The run's log as the holder of the private key reads it: every line as written, in order, encrypted; the
// folder trimmed to the twenty newest bundles; failures made good by the next write.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <thread>

#include "diagnostics/bundles.hpp"
#include "diagnostics_fixture.hpp"
#include "json/builders.hpp"
#include "json/reader.hpp"

namespace marlix::diagnostics {
namespace {

namespace fs = std::filesystem;
using testing::DiagnosticsCore;
using testing::split_lines;
using testing::without_stamps;

TEST(DiagnosticsLog, RecordsNothingBeforeTheFirstRun) {
  DiagnosticsCore t;
  record_event(t.core->diagnostics, "info", "upload_started", "开始上传", json::Value::object());
  t.flush();
  EXPECT_FALSE(fs::exists(t.diagnostics_dir()));
  EXPECT_FALSE(t.core->diagnostics.current_file());
}

TEST(DiagnosticsLog, TheRunFileDecryptsToItsLinesAsWritten) {
  DiagnosticsCore t;
  const std::int64_t before = files::unix_millis_now();
  start_diagnostics_run(
      t.core->diagnostics, t.core->settings.dirs,
      json::sorted_object(
          {{"schema_version", 2}, {"run_type", "single_frame"}, {"prompt", "窗边的猫, \"soft\" light\\"}}));
  record_event(t.core->diagnostics, "warning", "upload_channel_failed", "图床上传失败",
               json::sorted_object({{"channel", "ToAPIs"}, {"attempt", 2}, {"ratio", 1.5}, {"path", "/in/猫.png"}}));
  // Details are copied as given: their own key order, nested values, any JSON value.
  json::Value details = json::Value::object();
  details["z"] = json::Value::array({1, nullptr, true});
  details["a"] = "tab\there";
  record_event(t.core->diagnostics, "一级", "custom", "", std::move(details));
  t.flush();
  const std::int64_t after = files::unix_millis_now();

  const auto names = t.names();
  ASSERT_EQ(names.size(), 1u);
  const std::int64_t file_ms = std::stoll(names[0].substr(6));
  EXPECT_EQ(names[0], "debug-" + std::to_string(file_ms) + ".age");
  EXPECT_GE(file_ms, before);
  EXPECT_LE(file_ms, after);

  const std::string plain = t.decrypt(t.diagnostics_dir() / names[0]);
  EXPECT_EQ(
      without_stamps(plain),
      R"({"event":"run_started","level":"info","summary":{"prompt":"窗边的猫, \"soft\" light\\","run_type":"single_frame","schema_version":2},"ts":0})"
      "\n"
      R"({"details":{"attempt":2,"channel":"ToAPIs","path":"/in/猫.png","ratio":1.5},"event":"upload_channel_failed","level":"warning","message":"图床上传失败","ts":0})"
      "\n"
      R"({"details":{"z":[1,null,true],"a":"tab\there"},"event":"custom","level":"一级","message":"","ts":0})");
  for (const auto& line : split_lines(plain)) {
    const auto v = json::parse_value(line);
    ASSERT_TRUE(v) << line;
    EXPECT_GE((*v)["ts"].get<std::int64_t>(), before);
    EXPECT_LE((*v)["ts"].get<std::int64_t>(), after);
  }
}

// Many writers at once, far more entries than rewrites, a log of several age chunks: every line arrives, each
// caller's in its own order, the stamps in file order.
TEST(DiagnosticsLog, BurstsFromManyCallersCoalesceIntoWholeFiles) {
  DiagnosticsCore t;
  start_diagnostics_run(t.core->diagnostics, t.core->settings.dirs, json::Value::object());
  constexpr int kThreads = 4;
  constexpr int kPerThread = 800;
  std::vector<std::thread> callers;
  for (int th = 0; th < kThreads; ++th) {
    callers.emplace_back([&, th] {
      for (int i = 0; i < kPerThread; ++i) {
        record_event(t.core->diagnostics, "info", "step", "第" + std::to_string(i) + "步",
                     json::sorted_object(
                         {{"thread", th}, {"i", i}, {"pad", std::string(static_cast<std::size_t>(i % 97), 'x')}}));
      }
    });
  }
  for (auto& c : callers) c.join();
  t.flush();

  const auto lines = split_lines(t.decrypt(*t.core->diagnostics.current_file()));
  ASSERT_EQ(lines.size(), 1u + kThreads * kPerThread);
  std::map<int, int> next;
  std::int64_t last_ts = 0;
  std::size_t bytes = 0;
  for (std::size_t k = 1; k < lines.size(); ++k) {
    bytes += lines[k].size() + 1;
    const auto v = json::parse_value(lines[k]);
    ASSERT_TRUE(v) << lines[k];
    const int th = (*v)["details"]["thread"].get<int>();
    EXPECT_EQ((*v)["details"]["i"].get<int>(), next[th]++);
    EXPECT_GE((*v)["ts"].get<std::int64_t>(), last_ts);
    last_ts = (*v)["ts"].get<std::int64_t>();
  }
  EXPECT_GT(bytes, 2u * 64 * 1024);
  const auto counts = t.core->diagnostics.writer_counts();
  EXPECT_LT(counts.writes, static_cast<std::uint64_t>(kThreads * kPerThread));
  EXPECT_EQ(counts.failures, 0u);
  // Only the run file: no temporary left behind.
  EXPECT_EQ(t.names().size(), 1u);
}

TEST(DiagnosticsLog, ALaterRunTakesTheEntriesRecordedAfterIt) {
  DiagnosticsCore t;
  start_diagnostics_run(t.core->diagnostics, t.core->settings.dirs, json::sorted_object({{"run", "A"}}));
  record_event(t.core->diagnostics, "info", "a1", "", json::Value::object());
  const auto a = *t.core->diagnostics.current_file();
  // Same millisecond, most likely: the names must still differ.
  start_diagnostics_run(t.core->diagnostics, t.core->settings.dirs, json::sorted_object({{"run", "B"}}));
  record_event(t.core->diagnostics, "info", "b1", "", json::Value::object());
  const auto b = *t.core->diagnostics.current_file();
  t.flush();
  ASSERT_NE(a, b);
  EXPECT_EQ(without_stamps(t.decrypt(a)),
            "{\"event\":\"run_started\",\"level\":\"info\",\"summary\":{\"run\":\"A\"},\"ts\":0}\n"
            "{\"details\":{},\"event\":\"a1\",\"level\":\"info\",\"message\":\"\",\"ts\":0}");
  EXPECT_EQ(without_stamps(t.decrypt(b)),
            "{\"event\":\"run_started\",\"level\":\"info\",\"summary\":{\"run\":\"B\"},\"ts\":0}\n"
            "{\"details\":{},\"event\":\"b1\",\"level\":\"info\",\"message\":\"\",\"ts\":0}");
}

TEST(DiagnosticsLog, AFailedWriteIsMadeGoodByTheNextEntry) {
  DiagnosticsCore t;
  start_diagnostics_run(t.core->diagnostics, t.core->settings.dirs, json::Value::object());
  t.flush();
  fs::remove_all(t.diagnostics_dir());
  record_event(t.core->diagnostics, "error", "lost_for_now", "", json::Value::object());
  t.flush();
  EXPECT_EQ(t.core->diagnostics.writer_counts().failures, 1u);
  fs::create_directories(t.diagnostics_dir());
  record_event(t.core->diagnostics, "info", "after", "", json::Value::object());
  t.flush();
  const auto lines = split_lines(without_stamps(t.decrypt(*t.core->diagnostics.current_file())));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], R"({"details":{},"event":"lost_for_now","level":"error","message":"","ts":0})");
  EXPECT_EQ(lines[2], R"({"details":{},"event":"after","level":"info","message":"","ts":0})");
}

// Rewrites that write only what changed: after each one the file decrypts whole, through sealed chunks and an
// open last chunk; a run that is over leaves no spare copy behind.
TEST(DiagnosticsLog, EveryRewriteLeavesAWholeFileAndAnEndedRunNoSpare) {
  DiagnosticsCore t;
  start_diagnostics_run(t.core->diagnostics, t.core->settings.dirs, json::Value::object());
  const std::string pad(3000, 'p');
  std::size_t lines = 1;
  for (int round = 1; round <= 8; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 10 * round; ++i, ++lines) {
      record_event(t.core->diagnostics, "info", "step", "",
                   json::sorted_object({{"i", static_cast<std::int64_t>(lines)}, {"pad", pad}}));
    }
    t.flush();
    const auto read = split_lines(t.decrypt(*t.core->diagnostics.current_file()));
    ASSERT_EQ(read.size(), lines);
    EXPECT_NE(read.back().find("\"i\":" + std::to_string(lines - 1) + ","), std::string::npos) << read.back();
  }
  EXPECT_GT(fs::file_size(*t.core->diagnostics.current_file()), 3u * 64 * 1024);
  const fs::path first = *t.core->diagnostics.current_file();
  start_diagnostics_run(t.core->diagnostics, t.core->settings.dirs, json::Value::object());
  record_event(t.core->diagnostics, "info", "next", "", json::Value::object());
  t.flush();
  for (const auto& name : t.names()) EXPECT_EQ(name.rfind("debug-", 0), 0u) << name;
  EXPECT_FALSE(fs::exists(first.parent_path() / ("." + first.filename().string() + ".tmp")));
  EXPECT_EQ(split_lines(t.decrypt(first)).size(), lines);
}

// The writer keeps the run's two files open between rewrites. When their names go under it (a later run's start
// removes leftover temporaries, a user removes the log), the next rewrite still puts every line at the path, and
// what it writes never lands in a file without a name.
TEST(DiagnosticsLog, FilesRemovedUnderTheWriterAreMadeAnew) {
  struct Case {
    const char* name;
    bool remove_spare;
    bool remove_file;
  };
  const std::vector<Case> cases = {
      {"the spare", true, false},
      {"the file at the path", false, true},
      {"both", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiagnosticsCore t;
    start_diagnostics_run(t.core->diagnostics, t.core->settings.dirs, json::Value::object());
    const fs::path file = *t.core->diagnostics.current_file();
    const fs::path spare = file.parent_path() / ("." + file.filename().string() + ".tmp");
    const std::string pad(3000, 'p');
    std::size_t lines = 1;
    auto record_some = [&](int n) {
      for (int i = 0; i < n; ++i, ++lines) {
        record_event(t.core->diagnostics, "info", "step", "",
                     json::sorted_object({{"i", static_cast<std::int64_t>(lines)}, {"pad", pad}}));
        // One rewrite each, so that the spare holds an earlier version when the names go.
        if (i % 10 == 0) t.flush();
      }
      t.flush();
    };
    record_some(40);
    ASSERT_TRUE(fs::exists(spare));
    if (c.remove_spare) fs::remove(spare);
    if (c.remove_file) fs::remove(file);
    record_some(30);
    const auto read = split_lines(t.decrypt(file));
    ASSERT_EQ(read.size(), lines);
    for (std::size_t k = 1; k < read.size(); ++k) {
      ASSERT_NE(read[k].find("\"i\":" + std::to_string(k) + ","), std::string::npos) << read[k].substr(0, 40);
    }
    EXPECT_EQ(t.core->diagnostics.writer_counts().failures, 0u);
    // And the rewrites after that go on from the files made anew.
    record_some(5);
    EXPECT_EQ(split_lines(t.decrypt(file)).size(), lines);
  }
}

TEST(DiagnosticsLog, ARunRemovesTheTemporaryAKilledWriterLeft) {
  DiagnosticsCore t;
  testing::write_text_file(t.diagnostics_dir() / ".debug-17.age.tmp", "half a file");
  start_diagnostics_run(t.core->diagnostics, t.core->settings.dirs, json::Value::object());
  t.flush();
  const auto names = t.names();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].rfind("debug-", 0), 0u);
}

TEST(DiagnosticsLog, AnUnusableRecipientWritesNoFile) {
  // The build setting left empty, and a text that is no recipient.
  for (const std::string recipient : {"", "age1notbech32"}) {
    DiagnosticsCore t(recipient);
    start_diagnostics_run(t.core->diagnostics, t.core->settings.dirs, json::Value::object());
    record_event(t.core->diagnostics, "info", "x", "", json::Value::object());
    t.flush();
    EXPECT_TRUE(t.names().empty()) << recipient;
    EXPECT_EQ(t.core->diagnostics.writer_counts().failures, t.core->diagnostics.writer_counts().writes);
  }
  const auto st = write_encrypted_log("/nonexistent/x.age", "age1notbech32", "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "诊断公钥无效: invalid character in data part");
}

TEST(DiagnosticsLog, WriteFailuresCarryTheSystemText) {
  DiagnosticsCore t;
  const auto st = write_encrypted_log(t.dir.path() / "missing" / "x.age", t.id.recipient, "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "写入诊断日志失败: No such file or directory (os error 2)");
}

TEST(DiagnosticsLog, TheFolderCannotBeHad) {
  DiagnosticsCore t;
  t.core->settings.dirs.data.reset();
  EXPECT_EQ(diagnostics_dir(t.core->settings.dirs).error().rfind("获取应用数据目录失败: ", 0), 0u);
  start_diagnostics_run(t.core->diagnostics, t.core->settings.dirs, json::Value::object());
  EXPECT_FALSE(t.core->diagnostics.current_file());

  t.core->settings.dirs.data = t.dir.path() / "a-file";
  testing::write_text_file(*t.core->settings.dirs.data, "x");
  EXPECT_EQ(diagnostics_dir(t.core->settings.dirs).error(), "创建诊断目录失败: Not a directory (os error 20)");
}

// Trimming at a run start: the twenty newest last-write times stay, ties go in listing order, and only names
// ending in exactly ".age" count.
TEST(DiagnosticsBundles, ARunStartKeepsTheTwentyNewest) {
  struct Case {
    std::string name;
    int bundles;  // plain files "b{i}.age", modified at second i (or all at one second)
    bool equal_times;
    bool oldest_is_folder;
  };
  const std::vector<Case> cases = {
      {"25 bundles lose the 5 oldest", 25, false, false},
      {"exactly 20 lose none", 20, false, false},
      {"ties go in listing order", 23, true, false},
      {"a folder that cannot be removed counts as removed", 21, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiagnosticsCore t;
    const fs::path dir = t.diagnostics_dir();
    fs::create_directories(dir);
    const auto base = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (int i = 0; i < c.bundles; ++i) {
      const fs::path p = dir / ("b" + std::to_string(i) + ".age");
      if (i == 0 && c.oldest_is_folder) {
        fs::create_directory(p);
      } else {
        testing::write_text_file(p, "x");
      }
      fs::last_write_time(p, base + std::chrono::seconds(c.equal_times ? 0 : i));
    }
    // Not bundles, and older than all of them: never trimmed.
    for (const char* other : {"old.AGE", "old.age.bak", ".age", "notes.txt"}) {
      testing::write_text_file(dir / other, "x");
      fs::last_write_time(dir / other, base - std::chrono::hours(1));
    }

    std::vector<std::string> expected_gone;
    if (c.equal_times) {
      auto listed = collect_diagnostics_bundles(*files::list_dir(dir));
      for (std::size_t i = 0; i + 20 < listed.size(); ++i) expected_gone.push_back(listed[i].path.filename().string());
    } else {
      for (int i = c.oldest_is_folder ? 1 : 0; i + 20 < c.bundles; ++i) {
        expected_gone.push_back("b" + std::to_string(i) + ".age");
      }
    }

    start_diagnostics_run(t.core->diagnostics, t.core->settings.dirs, json::Value::object());
    t.flush();
    const auto names = t.names();
    for (const auto& gone : expected_gone) EXPECT_EQ(std::count(names.begin(), names.end(), gone), 0) << gone;
    for (const char* other : {"old.AGE", "old.age.bak", ".age", "notes.txt"}) {
      EXPECT_EQ(std::count(names.begin(), names.end(), other), 1) << other;
    }
    const auto bundles = collect_diagnostics_bundles(*files::list_dir(dir));
    EXPECT_EQ(bundles.size(), std::min(c.bundles, 20) + 1u + (c.oldest_is_folder ? 1u : 0u));
  }
}

}  // namespace
}  // namespace marlix::diagnostics
