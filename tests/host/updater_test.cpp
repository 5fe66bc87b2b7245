// The updater against a local HTTP server: the manifest check, the download with its progress messages, both
// signature checks, and the install that replaces the program only with verified bytes.
#include "shell/common/updater.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "temp_dir.hpp"

namespace marlix::shell {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;
using testing::read_text_file;
using testing::TempDir;
using testing::write_text_file;

bool run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}
// Single quotes keep spaces in a temporary path from splitting the shell argument; the path must
// not hold a single quote itself.
std::string q(const fs::path& p) {
  return "'" + p.string() + "'";
}

class UpdaterTest : public ::testing::Test {
 protected:
  // Builds the whole scene for each test: two key pairs, a served folder with two signed packages,
  // a running HTTP server and an installed program to replace. A missing tool skips the test, and
  // a failed ASSERT here keeps its body from running.
  void SetUp() override {
    if (!run("command -v minisign") || !run("command -v python3")) GTEST_SKIP() << "needs minisign and python3";
    const fs::path web = dir_ / "web";
    fs::create_directories(web);
    fs::create_directories(dir_ / "app");
    ASSERT_TRUE(run("minisign -G -W -p " + q(dir_ / "k.pub") + " -s " + q(dir_ / "k.key")));
    ASSERT_TRUE(run("minisign -G -W -p " + q(dir_ / "other.pub") + " -s " + q(dir_ / "other.key")));
    // The package is 300 * 1024 + 11 = 307211 bytes; the download test compares this size with the
    // announced length and with the sum of the chunks.
    package_ = std::string(300 * 1024, 'p') + "new program";
    write_text_file(web / "marlix-0.0.52", package_);
    ASSERT_TRUE(run("minisign -S -s " + q(dir_ / "k.key") + " -m " + q(web / "marlix-0.0.52")));
    write_text_file(web / "forged", package_ + "!");
    ASSERT_TRUE(run("minisign -S -s " + q(dir_ / "other.key") + " -m " + q(web / "forged")));
    // Port 0 lets the system pick a free port, and `-u` turns off Python's buffering, so the line
    // naming that port reaches the pipe at once.
    server_ = std::make_unique<ChildProcess>(
        "/usr/bin/python3",
        std::vector<std::string>{"-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", web.string()},
        std::map<std::string, std::string>{});
    const auto line = server_->read_line();
    ASSERT_TRUE(line) << "http.server did not start";
    // In "port 40001 (http" the digits start five characters after `port_at` and end at the next
    // space, which gives "40001".
    const auto port_at = line->find("port ");
    base_ = "http://127.0.0.1:" + line->substr(port_at + 5, line->find(' ', port_at + 5) - port_at - 5);

    program_ = dir_ / "app" / "marlix";
    write_text_file(program_, "old program");
    ::chmod(program_.c_str(), 0755);
  }

  // Package and signature are named separately so that a test can pair a file with the signature
  // of another one. Needs the server address that SetUp puts in `base_`, and replaces the previous
  // manifest.
  void write_manifest(const std::string& file, const std::string& signature_file) {
    const std::string signature = read_text_file(dir_ / "web" / (signature_file + ".minisig"));
    nlohmann::json m = {{"version", "0.0.52"},
                        {"notes", "说明"},
                        {"pub_date", "2026-12-01T00:00:00Z"},
                        {"platforms", {{"linux-x86_64", {{"url", base_ + "/" + file}, {"signature", signature}}}}}};
    write_text_file(dir_ / "web" / "latest.json", m.dump());
  }

  UpdaterSettings settings() {
    UpdaterSettings s;
    s.endpoint = base_ + "/latest.json";
    s.public_key = read_text_file(dir_ / "k.pub");
    s.target = "linux-x86_64";
    s.current_version = "0.0.51";
    s.allow_loopback_http = true;
    s.program = program_;
    return s;
  }

  std::size_t leftovers() const {
    std::size_t n = 0;
    // The comparison adds 1 for each entry other than the program, so a temporary download left
    // behind shows up as a nonzero count.
    for (const auto& e : fs::directory_iterator(dir_ / "app")) n += e.path().filename() != "marlix";
    return n;
  }

  TempDir dir_;
  std::string package_;
  std::string base_;
  fs::path program_;
  // Declared after `dir_`, so it is destroyed first: the server is killed before the folder it
  // serves goes.
  std::unique_ptr<ChildProcess> server_;
};

TEST_F(UpdaterTest, DownloadsVerifiesAndInstalls) {
  write_manifest("marlix-0.0.52", "marlix-0.0.52");
  Updater updater(settings());
  auto record = updater.check();
  ASSERT_TRUE(record) << record.error();
  ASSERT_TRUE(record->is_object());
  EXPECT_EQ((*record)["version"], "0.0.52");
  EXPECT_EQ((*record)["body"], "说明");

  std::vector<json::Value> messages;
  auto verified = updater.download_verified((*record)["rid"].get<std::int64_t>(),
                                            [&](json::Value m) { messages.push_back(std::move(m)); });
  ASSERT_TRUE(verified) << verified.error();
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages.front()["event"], "Started");
  EXPECT_EQ(messages.front()["data"]["contentLength"], package_.size());
  EXPECT_EQ(messages.back()["event"], "Finished");
  std::uint64_t sum = 0;
  // Skips the first and last message, so with the minimum of three only index 1 is checked.
  for (std::size_t i = 1; i + 1 < messages.size(); ++i) {
    EXPECT_EQ(messages[i]["event"], "Progress");
    sum += messages[i]["data"]["chunkLength"].get<std::uint64_t>();
  }
  EXPECT_EQ(sum, package_.size());
  // Private until installed, and in the program's folder so that the install is one rename.
  EXPECT_EQ(verified->parent_path(), program_.parent_path());
  struct stat st {};
  ASSERT_EQ(::stat(verified->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_text_file(program_), "old program");

  ASSERT_TRUE(install_verified_update(*verified, program_));
  EXPECT_EQ(read_text_file(program_), package_);
  ASSERT_EQ(::stat(program_.c_str(), &st), 0);
  // The verified file had mode 0600, so the install has to end with the program executable again.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(UpdaterTest, UnverifiedBytesNeverReachTheProgram) {
  Updater updater(settings());
  // Publishes one pairing, checks it and returns the download's error text. The check is repeated
  // each time because the manifest has changed and the `rid` comes from its record.
  const auto attempt = [&](const std::string& file, const std::string& sig) {
    write_manifest(file, sig);
    auto record = updater.check();
    EXPECT_TRUE(record) << record.error();
    auto r = updater.download_verified((*record)["rid"].get<std::int64_t>(), [](json::Value) {});
    EXPECT_FALSE(r);
    return r ? std::string() : r.error();
  };
  // Signed by another key; a valid signature of other bytes; a missing file.
  EXPECT_EQ(attempt("forged", "forged"), "签名的密钥编号与公钥不符");
  // This signature comes from the expected key, so the key number matches, but it covers the
  // package without the added "!".
  EXPECT_EQ(attempt("forged", "marlix-0.0.52"), "签名校验失败");
  EXPECT_EQ(attempt("missing", "marlix-0.0.52"), "下载更新失败: HTTP 404");
  EXPECT_EQ(read_text_file(program_), "old program");
  EXPECT_EQ(leftovers(), 0u);
  EXPECT_EQ(updater.download_verified(999, [](json::Value) {}).error(), "没有可安装的更新");
}

TEST_F(UpdaterTest, CheckFailuresAndNoUpdate) {
  // The offered version equals `current_version`, so the empty platform list raises no error and
  // the answer is null.
  write_text_file(dir_ / "web" / "latest.json", R"({"version":"0.0.51","platforms":{}})");
  Updater updater(settings());
  auto none = updater.check();
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->is_null());

  write_text_file(dir_ / "web" / "latest.json", "not json");
  EXPECT_EQ(updater.check().error().rfind("更新清单格式无效: ", 0), 0u);

  auto s = settings();
  s.allow_loopback_http = false;  // as in a shipped build
  EXPECT_EQ(Updater(s).check().error(), "更新地址必须使用 https: " + s.endpoint);
  s.endpoint = base_ + "/nothing.json";
  s.allow_loopback_http = true;
  EXPECT_EQ(Updater(s).check().error(), "无法获取更新清单: HTTP 404");
  // Without an endpoint, check() succeeds with null, the same answer as for no newer version.
  s.endpoint.clear();
  EXPECT_TRUE(Updater(s).check()->is_null());
}

}  // namespace
}  // namespace marlix::shell
