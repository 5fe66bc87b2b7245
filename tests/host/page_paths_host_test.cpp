// Paths the page names, through the browser host: a NUL never cuts a path short, a file the core writes is never
// placed relative to the host's working folder, and a file read because the page named it is a regular file of
// bounded size (a FIFO or /dev/zero must not hold the event-loop thread).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "browser_host.hpp"
#include "json/writer.hpp"

namespace marlix::testing {
namespace {

namespace fs = std::filesystem;

using namespace std::string_literals;

struct Case {
  std::string command;
  std::string args;
  bool ok;
  std::string answer;  // the value's JSON when ok, else the error text
};

void expect_cases(BrowserHost& host, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    const auto r = host.call(c.command, c.args);
    EXPECT_EQ(r.ok, c.ok) << c.command << " " << c.args << ": " << r.error << r.value_json;
    EXPECT_EQ(c.ok ? r.value_json : r.error, c.answer) << c.command << " " << c.args;
  }
}

TEST(PagePaths, ANulNamesNoFile) {
  BrowserHost host;
  const fs::path image = host.home() / "a.png";
  write_text_file(image, "x");
  const std::string nul_png = json::quote("/etc/passwd\0.png"s);
  const std::string nul_out = json::quote((host.home() / "y.png\0.txt"s).string());
  expect_cases(
      host, {
                {"local_image_file_exists", R"({"path":)" + nul_png + "}", true, "false"},
                {"image_data_url", R"({"path":)" + nul_png + "}", false, "图片文件不存在"},
                {"preview_thumbnail", R"({"path":)" + nul_png + "}", false, "图片文件不存在"},
                {"preview_viewer_image", R"({"path":)" + nul_png + "}", false, "图片文件不存在"},
                {"count_images", R"({"dir":)" + json::quote("/etc\0/x"s) + "}", false, "目录不存在: /etc\0/x"s},
                {"archive_image_version", R"({"sourcePath":)" + nul_png + R"(,"task":"t","asset":"a"})", false,
                 "源文件不存在：/etc/passwd\0.png"s},
                {"activate_image_version", R"({"archivedPath":)" + nul_png + R"(,"outputPath":"/tmp/o.png"})", false,
                 "版本文件不存在：/etc/passwd\0.png"s},
                {"activate_image_version",
                 R"({"archivedPath":)" + json::quote(image.string()) + R"(,"outputPath":)" + nul_out + "}", false,
                 "输出路径含有空字符"},
                {"find_image_versions_by_output", R"({"outputPath":)" + nul_png + "}", true, "[]"},
                {"set_image_version_root", R"({"path":)" + json::quote((host.home() / "lib\0x"s).string()) + "}", false,
                 "版本库路径含有空字符"},
                {"read_asset_jsonl", R"({"path":)" + json::quote("/etc/passwd\0.jsonl"s) + "}", false,
                 "读取 JSONL 失败: 路径含有空字符"},
            });
  const auto source = host.call("resolve_preview_source", R"({"request":{"role":"original","path":)" + nul_png +
                                                              R"(,"batchItemId":null,)"
                                                              R"("allowManagedOriginalRepair":false}})");
  ASSERT_TRUE(source.ok) << source.error;
  EXPECT_NE(source.value_json.find(R"("status":"missing")"), std::string::npos) << source.value_json;
  EXPECT_FALSE(fs::exists(host.home() / "y.png"));
}

TEST(PagePaths, FilesTheCoreWritesHaveAbsolutePaths) {
  BrowserHost host;
  const fs::path image = host.home() / "v.png";
  write_text_file(image, "x");
  for (const char* relative : {"rel-out.png", "../escaped-out.png", "./in/here.png"}) {
    const auto r = host.call("activate_image_version", R"({"archivedPath":)" + json::quote(image.string()) +
                                                           R"(,"outputPath":)" + json::quote(relative) + "}");
    EXPECT_FALSE(r.ok) << relative;
    EXPECT_EQ(r.error, "输出路径不是绝对路径") << relative;
    EXPECT_FALSE(fs::exists(fs::path(relative).filename())) << relative;  // the host runs in the test's folder
  }
  expect_cases(host, {
                         {"set_image_version_root", R"({"path":"relative/lib"})", false, "版本库路径不是绝对路径"},
                         {"set_image_version_root", R"({"path":"  "})", true, "null"},  // back to the default root
                         {"set_image_version_root", R"({"path":)" + json::quote((host.home() / "lib").string()) + "}",
                          true, "null"},
                         {"get_image_version_root", "{}", true, json::quote((host.home() / "lib").string())},
                     });
  const auto written =
      host.call("activate_image_version", R"({"archivedPath":)" + json::quote(image.string()) + R"(,"outputPath":)" +
                                              json::quote((host.home() / "out" / "o.png").string()) + "}");
  EXPECT_TRUE(written.ok) << written.error;
}

TEST(PagePaths, ReadsTakeRegularFilesOfBoundedSize) {
  BrowserHost host;
  const fs::path fifo = host.home() / "tasks.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path fifo_png = host.home() / "pipe.png";
  ASSERT_EQ(::mkfifo(fifo_png.c_str(), 0600), 0);
  const fs::path big_tasks = host.home() / "big.jsonl";
  { std::ofstream(big_tasks) << ""; }
  fs::resize_file(big_tasks, (64ull << 20) + 1);  // sparse
  const fs::path big_image = host.home() / "big.png";
  { std::ofstream(big_image) << ""; }
  fs::resize_file(big_image, (512ull << 20) + 1);
  fs::create_symlink("/dev/zero", host.home() / "zero.jsonl");

  std::vector<Case> cases;
  for (const char* command : {"read_asset_jsonl", "read_video_jsonl"}) {
    for (const auto& [path, error] : std::vector<std::pair<fs::path, std::string>>{
             {fifo, "读取 JSONL 失败: not a regular file"},
             {"/dev/zero", "读取 JSONL 失败: not a regular file"},
             {host.home() / "zero.jsonl", "读取 JSONL 失败: not a regular file"},
             {big_tasks, "读取 JSONL 失败: 文件过大（超过 64 MiB）"},
         }) {
      cases.push_back({command, R"({"path":)" + json::quote(path.string()) + "}", false, error});
    }
  }
  cases.push_back({"image_data_url", R"({"path":)" + json::quote(big_image.string()) + "}", false,
                   "读取图片失败: 文件过大（超过 512 MiB）"});
  cases.push_back({"image_data_url", R"({"path":)" + json::quote(fifo_png.string()) + "}", false, "图片文件不存在"});
  expect_cases(host, cases);
}

}  // namespace
}  // namespace marlix::testing
