// Paths the page names, through the browser host: a NUL never cuts a path short, a file the core writes is never
// placed relative to the host's working folder, a file read because the page named it is a regular file of
// bounded size (a FIFO or /dev/zero must not hold the event-loop thread), and a link planted where the core makes
// its own working folders sends nothing, and removes nothing, where it points.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "batch_config.hpp"
#include "browser_host.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace marlix::testing {
namespace {

namespace fs = std::filesystem;

using namespace std::string_literals;

// One row of a command table. `ok` picks which side of the reply `answer` is held against, and the
// match is on the whole text, so a row that fails for another reason than the one named does not
// pass.
struct PathCase {
  std::string command;
  std::string args;
  bool ok;
  std::string answer;  // the value's JSON when ok, else the error text
};

// Runs the rows in order against one host, so a row may rely on what an earlier one stored. The
// checks are EXPECT, not ASSERT: a wrong answer is reported with its command and arguments and the
// later rows still run.
void expect_cases(BrowserHost& host, const std::vector<PathCase>& cases) {
  for (const auto& c : cases) {
    const auto r = host.call(c.command, c.args);
    EXPECT_EQ(r.ok, c.ok) << c.command << " " << c.args << ": " << r.error << r.value_json;
    EXPECT_EQ(c.ok ? r.value_json : r.error, c.answer) << c.command << " " << c.args;
  }
}

TEST(PagePaths, ANulNamesNoFile) {
  BrowserHost host;
  const fs::path image = host.home() / "a.png";
  // The image has to exist: the row that pairs it with a NUL in `outputPath` must get past the
  // check of `archivedPath` to reach the check of the output.
  write_text_file(image, "x");
  // The `s` suffix matters: a plain literal turned into a string would end at the NUL, and the
  // test would send an ordinary path. Cut at the NUL this names /etc/passwd, a file that exists on
  // Linux, while the whole text still ends in .png, so looking at the extension alone would let it
  // through.
  const std::string nul_png = json::quote("/etc/passwd\0.png"s);
  // Cut at the NUL this would be y.png in the home folder, the file the last check of the test
  // looks for.
  const std::string nul_out = json::quote((host.home() / "y.png\0.txt"s).string());
  // The question whether a file exists and the search by output path answer normally, with false
  // and an empty list; the other commands fail. Where the failure text repeats the path, the NUL
  // and the bytes after it are part of the expected string, since std::string compares by length.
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
  // This command puts a missing file into its reply instead of failing, so the call must succeed
  // and the status is looked for inside the JSON. It cannot go into the table above, which
  // compares whole answers.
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
  // A bare name, a path that climbs out of the folder and one that goes into a subfolder: none
  // starts at the root, and each must get the same error although `archivedPath` is a real file.
  for (const char* relative : {"rel-out.png", "../escaped-out.png", "./in/here.png"}) {
    const auto r = host.call("activate_image_version", R"({"archivedPath":)" + json::quote(image.string()) +
                                                           R"(,"outputPath":)" + json::quote(relative) + "}");
    EXPECT_FALSE(r.ok) << relative;
    EXPECT_EQ(r.error, "输出路径不是绝对路径") << relative;
    EXPECT_FALSE(fs::exists(fs::path(relative).filename())) << relative;  // the host runs in the test's folder
  }
  // The order of the rows counts. The blank path is accepted rather than refused as relative, the
  // absolute one then replaces the root, and the last row reads back what the row before it
  // stored.
  expect_cases(host, {
                         {"set_image_version_root", R"({"path":"relative/lib"})", false, "版本库路径不是绝对路径"},
                         {"set_image_version_root", R"({"path":"  "})", true, "null"},  // back to the default root
                         {"set_image_version_root", R"({"path":)" + json::quote((host.home() / "lib").string()) + "}",
                          true, "null"},
                         {"get_image_version_root", "{}", true, json::quote((host.home() / "lib").string())},
                     });
  // The counterpart to the loop above: the same image with an absolute output succeeds, so the
  // refusals there come from the output path and not from the source. The test does not make the
  // `out` folder before the call.
  const auto written =
      host.call("activate_image_version", R"({"archivedPath":)" + json::quote(image.string()) + R"(,"outputPath":)" +
                                              json::quote((host.home() / "out" / "o.png").string()) + "}");
  EXPECT_TRUE(written.ok) << written.error;
}

// The bad inputs carry the extensions the commands expect, so the name gives no reason to refuse
// them; the answer has to come from the type or the size of the file.
TEST(PagePaths, ReadsTakeRegularFilesOfBoundedSize) {
  BrowserHost host;
  const fs::path fifo = host.home() / "tasks.jsonl";
  // Opening a FIFO for reading normally blocks until someone opens it for writing. Nobody does so
  // here, so a command that opened it like a plain file would never answer.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path fifo_png = host.home() / "pipe.png";
  ASSERT_EQ(::mkfifo(fifo_png.c_str(), 0600), 0);
  const fs::path big_tasks = host.home() / "big.jsonl";
  { std::ofstream(big_tasks) << ""; }
  // 64 MiB is 67108864 bytes and the file gets 67108865, one byte over the limit the error names.
  // A far larger file would not show where the limit lies.
  fs::resize_file(big_tasks, (64ull << 20) + 1);  // sparse
  const fs::path big_image = host.home() / "big.png";
  { std::ofstream(big_image) << ""; }
  // The same step past the image limit: 536870912 bytes for 512 MiB, plus one.
  fs::resize_file(big_image, (512ull << 20) + 1);
  // The link has a harmless name and its target is a device, so the type that counts is that of
  // the target. Looking only at the name, or only at /dev/zero given directly, would miss this
  // form.
  fs::create_symlink("/dev/zero", host.home() / "zero.jsonl");

  std::vector<PathCase> cases;
  // Both JSONL readers must give the same four answers, which makes eight rows; the two image rows
  // added below bring the table to ten.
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
  // For an image, a FIFO gets the answer of a missing file, unlike the JSONL readers, which say
  // that it is not a regular file.
  cases.push_back({"image_data_url", R"({"path":)" + json::quote(fifo_png.string()) + "}", false, "图片文件不存在"});
  expect_cases(host, cases);
}

// A call's answer: its failure text, or (`in_reply`) a fragment of a reply that reports the failure itself.
struct Hostile {
  std::string command;
  std::string args;
  // Compared whole with the error when the call fails, but only searched for in the reply when
  // `in_reply` is set, so there it should be long enough to match nothing else.
  std::string answer;
  // The default lets rows for commands that simply fail leave the fourth value out.
  bool in_reply = false;
};

// For an `in_reply` row the call itself must succeed, because the failure is part of its value; a
// failed call would be as wrong there as a successful one in the other rows.
void expect_refused(BrowserHost& host, const std::vector<Hostile>& cases) {
  for (const auto& c : cases) {
    const auto r = host.call(c.command, c.args);
    if (c.in_reply) {
      EXPECT_TRUE(r.ok) << c.command << " " << c.args << ": " << r.error;
      EXPECT_NE(r.value_json.find(c.answer), std::string::npos) << c.command << " " << c.args << ": " << r.value_json;
    } else {
      EXPECT_FALSE(r.ok) << c.command << " " << c.args << ": " << r.value_json;
      EXPECT_EQ(r.error, c.answer) << c.command << " " << c.args;
    }
  }
}

// Hands the host the answers its next dialogs are to give, in place of a person choosing. The
// ASSERT leaves only this helper, so after a failed post the calling test goes on.
void answer_dialogs(BrowserHost& host, const json::Value& answers) {
  const auto r = host.post("test/dialogs", json::write(json::Value{{"answers", answers}}));
  ASSERT_EQ(r.status, 200) << r.body;
}

// The input of one asset item. Only the id and the output path vary, so when two calls get
// different answers the cause is one of these two.
json::Value asset_input(const std::string& item_id, const std::string& output) {
  return json::Value{{"item_id", item_id},
                     {"batch_run_id", "run"},
                     {"index", 0},
                     {"total", 1},
                     {"asset", "hero"},
                     {"asset_type", "character"},
                     {"model", "m"},
                     {"quality", "high"},
                     {"aspect_ratio", "1:1"},
                     {"references", json::Value::array()},
                     {"prompt", "a knight"},
                     {"source", "s"},
                     {"output", output},
                     {"backend", "xais"},
                     {"base_url", ""},
                     {"api_key", ""},
                     {"cloud_server", ""},
                     {"token", ""}};
}

std::string asset_call(const std::string& item_id, const std::string& output) {
  return json::write(json::Value{{"input", asset_input(item_id, output)}});
}

// One payload for the batch-to-single-frame command. `target` fills both the current result and
// the output target, so a bad path is bad in both places and no valid one is left to fall back on.
std::string send_to_single_frame(const std::string& run_id, const std::string& target) {
  const json::Value payload{{"sendMode", "result"},
                            {"batchRunId", run_id},
                            {"batchItemId", "item"},
                            {"fileName", "a.png"},
                            {"originalPath", "/in/a.png"},
                            {"currentResultPath", target},
                            {"outputTargetPath", target},
                            {"officialSpecialId", nullptr},
                            {"officialSpecialName", nullptr},
                            {"prompt", "p"},
                            {"backend", "xais"},
                            {"model", "m"},
                            {"aspectRatio", "1:1"},
                            {"imageSize", "1K"}};
  return json::write(json::Value{{"payloads", json::Value::array({payload})}});
}

// Every command that takes a path from the page, each with the hostile forms of it, through a host started in an
// empty folder of its own: each answers its own failure text and the folder stays empty.
TEST(PagePaths, EveryCommandRefusesNulAndRelativePathsAndWritesNothingInTheWorkingFolder) {
  // A folder of its own starts out empty, so whatever is found in it at the end was written by one
  // of the commands below.
  BrowserHost host{BrowserHost::InOwnFolder{}};
  const fs::path good = host.home() / "good.png";
  write_text_file(good, "x");
  // Cut at the NUL this is good.png, which exists. A run that started would therefore mean that
  // the path had been shortened.
  const std::string good_nul = good.string() + "\0.png"s;
  const std::string out = (host.home() / "out").string();

  // Two configurations carry the same bad path by the two ways a batch names its images, as a
  // plain list and as items with their own fields. Both must end in the same refusal.
  json::Value by_paths = batch_run_config("", out, "http://127.0.0.1:1", "t");
  by_paths["input_paths"] = json::Value::array({good_nul});
  json::Value by_items = batch_run_config("", out, "http://127.0.0.1:1", "t");
  by_items["input_items"] = json::Value::array({json::Value{{"path", good_nul},
                                                            {"input_image_url", nullptr},
                                                            {"item_id", "i"},
                                                            {"item_index", 0},
                                                            {"total_count", 1},
                                                            {"retry_count", 0}}});
  // The source image is real, so the staging folder is the only path in the request that can be
  // refused.
  const auto single_frame = [&](const std::string& staging) {
    return json::write(json::Value{{"input", json::Value{{"prompt", "p"},
                                                         {"backend", "xais"},
                                                         {"model", "m"},
                                                         {"aspectRatio", "1:1"},
                                                         {"sourceImagePath", good.string()},
                                                         {"stagingDir", staging},
                                                         {"cloudServer", "http://127.0.0.1:1"},
                                                         {"token", "t"}}}});
  };
  const std::string image_nul = (host.home() / "good.png\0x"s).string();
  // Two nodes joined by an edge: the image node holds the path with the NUL, and the run is asked
  // for the other node, `i`. The bad path is thus not in the run request at all but reaches the
  // command through the saved document.
  const json::Value canvas{
      {"v", "marlix-canvas.v0"},
      {"id", "cv"},
      {"title", "t"},
      {"nodes",
       json::Value::array({
           {{"id", "img"},
            {"kind", "image_input"},
            {"params", {{"src", image_nul}}},
            {"position", {{"x", 0}, {"y", 0}}}},
           {{"id", "i"}, {"kind", "image_to_image"}, {"params", {{"prompt", "p"}}}, {"position", {{"x", 0}, {"y", 0}}}},
       })},
      {"edges", json::Value::array({{{"id", "e"},
                                     {"from", {{"node", "img"}, {"port", "image"}}},
                                     {"to", {{"node", "i"}, {"port", "image"}}}}})}};
  // The document travels as a string inside the request, hence `dump()` within `write()`. Saving
  // accepts the bad path, so the refusal is expected only when the node runs.
  const auto saved = host.call("canvas_save_doc", json::write(json::Value{{"json", canvas.dump()}}));
  ASSERT_TRUE(saved.ok) << saved.error;

  // The two refusals differ: a relative path gets a text of the program's own, while a NUL in the
  // asset's output is reported as the system error EINVAL, number 22.
  const std::string not_absolute = "创建输出目录失败: 路径不是绝对路径";
  const std::string nul_folder = "创建输出目录失败: Invalid argument (os error 22)";
  // The servers named here are on port 1 of the loopback address. Since each expected text is
  // about a path or an image, a connection error in its place would fail the row: the path has to
  // be refused first.
  expect_refused(
      host,
      {
          // The NUL input is passed over like a missing file: the run has no images to start with.
          {"start_processing", json::write(json::Value{{"config", by_paths}}), "选中的图片不存在或不是支持的图片文件"},
          {"start_processing", json::write(json::Value{{"config", by_items}}), "选中的图片不存在或不是支持的图片文件"},
          {"generate_asset_batch_item", asset_call("a", "hero.png"), not_absolute},
          {"generate_asset_batch_item", asset_call("a", "assets/hero.png"), not_absolute},
          {"generate_asset_batch_item", asset_call("a", out + "/hero.png\0x"s), nul_folder},
          {"download_video_result", R"({"url":"http://127.0.0.1:1/v.mp4","output":"clip.mp4"})", not_absolute},
          {"download_video_result", R"({"url":"http://127.0.0.1:1/v.mp4","output":"videos/clip.mp4"})", not_absolute},
          {"start_single_frame_task", single_frame("staging"),
           R"("errorMessage":"创建单帧暂存目录失败: 路径不是绝对路径")", true},
          {"start_single_frame_task", single_frame("./staging/x"),
           R"("errorMessage":"创建单帧暂存目录失败: 路径不是绝对路径")", true},
          {"create_single_frame_tasks_from_batch", send_to_single_frame("r", "results/a.png"),
           "发送到单帧失败：无法解析输出目录"},
          {"create_single_frame_tasks_from_batch", send_to_single_frame("r", out + "/a\0/b.png"s),
           "发送到单帧失败：无法解析输出目录"},
          {"canvas_run_node",
           R"({"input":{"canvasId":"cv","nodeId":"i","backend":"xais","model":"m",)"
           R"("aspectRatio":"1:1","cloudServer":"http://127.0.0.1:1","token":"t"}})",
           R"("success":false,"message":"invalid path: holds a NUL byte")", true},
      });

  // The library's root as the stored setting holds it: save_config writes any text.
  const std::string archive = R"({"sourcePath":)" + json::quote(good.string()) + R"(,"task":"t","asset":"a"})";
  // Here the NUL is in the task name and not in a path field. The answer is still about making the
  // library folder, so plain names need the same check. This row runs before the root is changed
  // below, which would give another error.
  expect_refused(host, {{"archive_image_version",
                         R"({"sourcePath":)" + json::quote(good.string()) + R"(,"task":)" + json::quote("t\0x"s) +
                             R"(,"asset":"a"})",
                         "创建版本库目录失败: 路径含有空字符"}});
  // `set_image_version_root` refuses a relative root, but this command stores the same setting
  // without that check. The root therefore has to be checked again when it is used, which the next
  // call shows.
  ASSERT_TRUE(host.call("save_config", R"({"key":"image_version_library_root","value":"versions"})").ok);
  expect_refused(host, {{"archive_image_version", archive, "创建版本库目录失败: 路径不是绝对路径"}});

  // Dialog answers: one cut short by a NUL or relative to the working folder is no local choice.
  answer_dialogs(host, json::Value{"tasks.jsonl", "/tmp/tasks\0.jsonl"s, json::Value::array({"a.png", good.string()}),
                                   "clip.mp4", (host.home() / "clip.mp4\0x"s).string()});
  // Five dialog commands for the five answers queued above, taken in that order. Bad choices for
  // the task list read as no choice (null), the image list keeps only its absolute entry, and both
  // save paths are errors.
  expect_cases(
      host, {
                {"select_jsonl_file", "{}", true, "null"},
                {"select_jsonl_file", "{}", true, "null"},
                {"select_image_files", "{}", true, json::write(json::Value::array({good.string()}))},
                {"save_video_result", R"({"url":"http://127.0.0.1:1/v.mp4","defaultName":"v"})", false, "保存路径无效"},
                {"save_video_result", R"({"url":"http://127.0.0.1:1/v.mp4","defaultName":"v"})", false, "保存路径无效"},
            });

  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(host.working_folder())) left.push_back(e.path().string());
  // `left.front()` would be undefined on an empty list, but gtest evaluates the streamed message
  // only when the check fails, and then there is at least one entry.
  EXPECT_TRUE(left.empty()) << left.front();
  // This is the file a save path cut at its NUL would have named.
  EXPECT_FALSE(fs::exists(host.home() / "clip.mp4"));
}

// Every entry below `folder`, links as links.
std::set<std::string> tree(const fs::path& folder) {
  // A set, because the order in which a folder is walked is unspecified and two listings must
  // compare equal when their names do. It holds names only; contents need a check of their own.
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) out.insert(fs::relative(e.path(), folder).string());
  return out;
}

// A link planted at the name of a folder the core makes for its own work: the command answers its failure text
// and what the link points to stays as it was (nothing removed, nothing added).
TEST(PagePaths, LinksPlantedAtTheCoresWorkingFoldersAreRefused) {
  BrowserHost host;
  const fs::path outside = host.home() / "outside";
  // The subfolder has the name of the item id used in the asset call below. A command that cleared
  // the item's folder through the link would delete this one.
  fs::create_directories(outside / "a-1");
  write_text_file(outside / "keep.txt", "keep");
  write_text_file(outside / "a-1" / "keep.txt", "keep");
  const fs::path image = host.home() / "v.png";
  write_text_file(image, "x");
  // Makes the parent folders, puts a link to `outside` at the last name and returns the parent, so
  // that a test can name an output file right beside the link.
  const auto planted = [&](const fs::path& at) {
    fs::create_directories(at.parent_path());
    fs::create_directory_symlink(outside, at);
    return at.parent_path();
  };
  const fs::path assets = planted(host.home() / "assets" / ".marlix_asset_batch");
  const fs::path saved = planted(host.home() / "saved" / ".marlix_saving");
  const fs::path staged = planted(host.home() / "staged" / ".marlix_staging");
  // The three tasks put the link at different depths: t1 and t3 at the folder to be made, t2 one
  // level higher at the task's folder. Checking only the last name of a path would miss t2.
  planted(host.data_dir() / "single_frame" / "t1" / "mask");
  planted(host.data_dir() / "single_frame" / "t2");
  planted(host.data_dir() / "single_frame" / "t3" / "candidates");
  // Has to be taken after the planting and before the first command, as it is the state everything
  // is compared with at the end.
  const std::set<std::string> before = tree(outside);
  // A run of a task without a stagingDir of its own makes its candidates below the data folder.
  const auto run_task = [&](const std::string& id) {
    return json::write(json::Value{{"input", json::Value{{"id", id},
                                                         {"prompt", "p"},
                                                         {"backend", "xais"},
                                                         {"model", "m"},
                                                         {"aspectRatio", "1:1"},
                                                         {"sourceImagePath", image.string()},
                                                         {"cloudServer", "http://127.0.0.1:1"},
                                                         {"token", "t"}}}});
  };

  // ELOOP on Linux, which is also what an open with O_NOFOLLOW gives for a symbolic link. Each
  // answer below ends in it, so a folder that could not be made for another reason does not count
  // as a refusal.
  const std::string link = "Too many levels of symbolic links (os error 40)";
  // The second half of a JSON object: it starts with a comma and ends with the brace, and is
  // appended to the part that names the task.
  const std::string mask = R"(,"maskDataUrl":"data:image/png;base64,iVBORw0KGgo="})";
  // The text before the link error tells which folder was being made. In the two `in_reply` rows
  // the closing quote is part of the fragment, so nothing may follow the error in the message.
  expect_refused(
      host,
      {
          {"generate_asset_batch_item", asset_call("a-1", (assets / "hero.png").string()),
           "创建资产临时目录失败: " + link},
          {"activate_image_version",
           R"({"archivedPath":)" + json::quote(image.string()) + R"(,"outputPath":)" +
               json::quote((saved / "o.png").string()) + "}",
           "创建临时保存目录失败: " + link},
          {"create_single_frame_tasks_from_batch", send_to_single_frame("r", (staged / "a.png").string()),
           "创建单帧暂存目录失败: " + link},
          {"save_single_frame_mask", R"({"taskId":"t1")" + mask, "创建蒙版目录失败: " + link},
          {"save_single_frame_mask", R"({"taskId":"t2")" + mask, "创建蒙版目录失败: " + link},
          {"start_single_frame_task", run_task("t3"), R"("errorMessage":"创建单帧暂存目录失败: )" + link + "\"", true},
          {"start_single_frame_task", run_task("t2"), R"("errorMessage":"创建单帧暂存目录失败: )" + link + "\"", true},
      });
  // The listing shows added and removed names, the read after it that a file in the subfolder kept
  // its text, and the last check that the activation did not write its output despite the refusal.
  EXPECT_EQ(tree(outside), before);
  EXPECT_EQ(read_text_file(outside / "a-1" / "keep.txt"), "keep");
  EXPECT_FALSE(fs::exists(saved / "o.png"));
}

}  // namespace
}  // namespace marlix::testing
