// `export_latest_diagnostics` through the browser host, its save dialog answered by the test.
#include <gtest/gtest.h>

#include <filesystem>

#include "browser_host.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "support/files.hpp"

namespace marlix::testing {
namespace {

namespace fs = std::filesystem;

// Fills the host's diagnostics folder with files of chosen ages, queues an answer for the save
// dialog, calls the export command and checks its reply, the copied bytes and the dialog request
// the host recorded. The answer has to be queued before the call, because the dialog opens while
// the command runs. Each test gets a fresh host, so files, queued answers and recorded dialogs do
// not carry over from one test to another.
class DiagnosticsExport : public ::testing::Test {
 protected:
  fs::path dir() const { return host.data_dir() / "diagnostics"; }

  // A bundle (or any entry) modified `age` ago.
  void make(const std::string& name, const std::string& content, std::chrono::seconds age) {
    write_text_file(dir() / name, content);
    // Set after the write, which would otherwise put the modification time back to now.
    fs::last_write_time(dir() / name, fs::file_time_type::clock::now() - age);
  }

  // The answer goes into the body as raw JSON: a path must come through json::quote, while null
  // cancels the dialog.
  void answer_dialog(const std::string& answer_json) {
    const auto r = host.post("test/dialogs", R"({"answers":[)" + answer_json + "]}");
    ASSERT_EQ(r.status, 200) << r.body;
  }

  json::Value dialogs_seen() {
    const auto r = host.post("test/dialogs/seen", "");
    return (*json::parse_value(r.body))["value"];
  }

  BrowserHost host;
};

TEST_F(DiagnosticsExport, CopiesTheNewestBundleToTheChosenPath) {
  // The explicit length keeps the bytes after the embedded null, where a plain C string would end,
  // so the copy is checked as binary data.
  const std::string newest_bytes("age-encryption.org/v1\n\x00\xff binary", 32);
  make("debug-100.age", "older", std::chrono::seconds(300));
  make("debug-200.age", newest_bytes, std::chrono::seconds(100));
  // This file and the next are newer than both bundles, yet must be passed over because their
  // names do not end in lower-case ".age".
  make("newer.AGE", "not a bundle", std::chrono::seconds(10));
  make("newer.age.bak", "not a bundle", std::chrono::seconds(10));
  const fs::path target = host.home() / "导出" / "我的诊断.age";
  write_text_file(target, "an older export, replaced");

  answer_dialog(json::quote(target.string()));
  const auto r = host.call("export_latest_diagnostics");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value_json, json::quote(target.string()));
  EXPECT_EQ(read_text_file(target), newest_bytes);
  EXPECT_TRUE(fs::exists(dir() / "debug-200.age"));  // a copy: the bundle stays
  EXPECT_EQ(json::write(dialogs_seen()), R"([{"mode":"saveFile","filters":[],"proposedName":"debug-200.age"}])");
}

TEST_F(DiagnosticsExport, EachOtherEndOfTheDialogHasItsAnswer) {
  make("debug-1.age", "x", std::chrono::seconds(5));
  struct Case {
    std::string answer;
    std::string error;
  };
  const fs::path missing_folder = host.home() / "no-such-folder" / "x.age";
  // The first four answers fail before any copy: cancelled, not local, relative, and holding a
  // null byte. The last two are well-formed paths where the copy itself fails, so the system's
  // error text is appended.
  for (const auto& c : std::vector<Case>{
           {"null", "已取消导出"},
           {R"({"nonLocal":true})", "导出路径无效"},
           {json::quote("relative.age"), "导出路径无效"},
           {json::quote(std::string("/tmp/x\0.age", 12)), "导出路径无效"},
           {json::quote(missing_folder.string()), "导出诊断包失败: No such file or directory (os error 2)"},
           {json::quote(host.home().string()), "导出诊断包失败: Is a directory (os error 21)"},
       }) {
    answer_dialog(c.answer);
    const auto r = host.call("export_latest_diagnostics");
    EXPECT_FALSE(r.ok) << c.answer;
    EXPECT_EQ(r.error, c.error) << c.answer;
  }
  EXPECT_FALSE(fs::exists(missing_folder.parent_path()));
}

TEST_F(DiagnosticsExport, TheNewestEntryMustBeARegularFile) {
  make("debug-1.age", "x", std::chrono::seconds(50));
  // The link is newer than debug-1.age, so it is the one chosen; the export must then fail rather
  // than read the endless device or fall back to the older bundle.
  fs::create_symlink("/dev/zero", dir() / "debug-2.age");
  const fs::path target = host.home() / "out.age";
  answer_dialog(json::quote(target.string()));
  const auto r = host.call("export_latest_diagnostics");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "导出诊断包失败: not a regular file");
}

TEST_F(DiagnosticsExport, NothingToExportShowsNoDialog) {
  EXPECT_FALSE(fs::exists(dir()));
  // This answer stays unused: the empty list at the end proves that neither call opened a dialog.
  answer_dialog(json::quote((host.home() / "x.age").string()));
  auto r = host.call("export_latest_diagnostics");
  EXPECT_EQ(r.error, "暂无可导出的诊断包");
  EXPECT_TRUE(fs::is_directory(dir()));  // asked for, so created
  make("only.AGE", "x", std::chrono::seconds(1));
  make(".age", "x", std::chrono::seconds(1));
  r = host.call("export_latest_diagnostics");
  EXPECT_EQ(r.error, "暂无可导出的诊断包");
  EXPECT_EQ(json::write(dialogs_seen()), "[]");
}

TEST_F(DiagnosticsExport, TiesGoToTheLaterListedAndOddNamesGetAFallback) {
  make("a.age", "a", std::chrono::seconds(50));
  make("b.age", "b", std::chrono::seconds(50));
  // The two calls above read the clock separately, so copying the time is what makes the tie
  // exact.
  fs::last_write_time(dir() / "b.age", fs::last_write_time(dir() / "a.age"));
  std::string later_listed;
  const auto listed = files::list_dir(dir());
  // The loop ends with the last name in listing order, which need not be alphabetical.
  for (const auto& e : *listed) later_listed = e.path().filename().string();
  answer_dialog(json::quote((host.home() / "tie.age").string()));
  ASSERT_TRUE(host.call("export_latest_diagnostics").ok);
  EXPECT_EQ(dialogs_seen()[0]["proposedName"], later_listed);
  // Each file holds the first letter of its own name, so the content tells which one was copied.
  EXPECT_EQ(read_text_file(host.home() / "tie.age"), later_listed.substr(0, 1));

  // The byte 0xff is never valid in UTF-8, so this name cannot be proposed as text; its bytes are
  // still exported.
  make("debug-\xff.age", "not unicode", std::chrono::seconds(1));
  answer_dialog(json::quote((host.home() / "odd.age").string()));
  ASSERT_TRUE(host.call("export_latest_diagnostics").ok);
  EXPECT_EQ(dialogs_seen()[0]["proposedName"], "marlix-debug.age");
  EXPECT_EQ(read_text_file(host.home() / "odd.age"), "not unicode");
}

}  // namespace
}  // namespace marlix::testing
