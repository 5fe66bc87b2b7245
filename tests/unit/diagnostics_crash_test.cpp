// A process killed while it logs leaves the last complete file, never a truncated one.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <random>
#include <thread>

#include "child_process.hpp"
#include "diagnostics_fixture.hpp"
#include "json/builders.hpp"
#include "json/reader.hpp"

namespace marlix::diagnostics {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChildDirVar = "MARLIX_TEST_DIAGNOSTICS_CHILD_DIR";
constexpr const char* kChildRecipientVar = "MARLIX_TEST_DIAGNOSTICS_CHILD_RECIPIENT";

// Runs only as the child of the test below: logs without pause until it is killed. Each entry is large, so the log
// soon takes long to rewrite and a kill lands in the middle of a write.
TEST(DiagnosticsCrashHelper, LogsUntilKilled) {
  const char* dir = std::getenv(kChildDirVar);
  const char* recipient = std::getenv(kChildRecipientVar);
  if (!dir || !recipient) GTEST_SKIP() << "helper process of DiagnosticsCrash.SigkillWhileLoggingLeavesAWholeFile";
  CoreSettings s;
  s.dirs.data = fs::path(dir);
  s.diagnostics_recipient = recipient;
  s.plugin_port = 0;
  runtime::Runtime rt(1, 1);
  testing::RecordingHost host;
  Core core(std::move(s), rt, host);
  start_diagnostics_run(core.diagnostics, core.settings.dirs, json::Value::object());
  const std::string pad(2000, 'p');
  for (std::int64_t i = 0;; ++i) {
    record_event(core.diagnostics, "info", "step", "步骤", json::sorted_object({{"i", i}, {"pad", pad}}));
    if (i == 500) {
      core.diagnostics.flush(std::chrono::seconds(10));
      std::cout << "logging" << std::endl;
    }
  }
}

TEST(DiagnosticsCrash, SigkillWhileLoggingLeavesAWholeFile) {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  std::mt19937 random(12345);
  int with_leftover = 0;
  for (int attempt = 0; attempt < 6; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    testing::TempDir dir;
    const auto id = testing::make_age_identity(dir.path());
    testing::ChildProcess child(self.string(), {"--gtest_filter=DiagnosticsCrashHelper.LogsUntilKilled"},
                                {{kChildDirVar, (dir.path() / "data").string()}, {kChildRecipientVar, id.recipient}});
    // The limits only catch a child that hangs: 500 large entries under a sanitizer on a loaded machine take long.
    auto line = child.read_line(std::chrono::seconds(300));
    while (line && *line != "logging") line = child.read_line(std::chrono::seconds(300));  // gtest's own lines
    ASSERT_TRUE(line.has_value()) << child.drain_stderr();
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(5, 300)(random)));
    child.stop(SIGKILL);

    std::vector<fs::path> runs;
    for (const auto& e : fs::directory_iterator(dir.path() / "data" / "diagnostics")) {
      if (e.path().extension() == ".age") runs.push_back(e.path());
      if (e.path().extension() == ".tmp") ++with_leftover;
    }
    ASSERT_EQ(runs.size(), 1u);
    const auto r = testing::age_decrypt(id, runs[0]);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto lines = testing::split_lines(r.out);
    ASSERT_GT(lines.size(), 501u);
    for (std::size_t k = 1; k < lines.size(); ++k) {
      const auto v = json::parse_value(lines[k]);
      ASSERT_TRUE(v) << "line " << k << " is cut: " << lines[k].substr(0, 80);
      ASSERT_EQ((*v)["details"]["i"].get<std::int64_t>(), static_cast<std::int64_t>(k - 1));
    }
  }
  // How often a kill caught a rewrite half-way (its temporary file stays; the next run of the process removes it).
  ::testing::Test::RecordProperty("kills_mid_write", with_leftover);
}

}  // namespace
}  // namespace marlix::diagnostics
