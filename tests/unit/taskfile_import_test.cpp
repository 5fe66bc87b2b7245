/*
 * Drives the asset and video import commands end to end, from a JSONL file on disk to the text of
 * the reply. The fixture writes the file, finds the command by name, calls its body with a payload
 * that holds the path, and folds success and failure into one string for the tests to compare. One
 * command picks tasks whose make starts with "image.", the other those with "video.", so one mixed
 * file serves both. Tasks of the other kind are skipped silently, but an unreadable line fails the
 * whole import, and so does a file with nothing to pick.
 */
#include <gtest/gtest.h>

#include <string>

#include "commands/table.hpp"
#include "json/writer.hpp"
#include "test_core.hpp"

namespace marlix {
namespace {

// Runs an import command of the real table on a task file and gives the compact reply or the error text.
class TaskFileImport : public ::testing::Test {
 protected:
  // Calls within one test write to the same name, so a loop over cases relies on the write
  // replacing the text of the previous case.
  std::string run(const std::string& command, const std::string& file_text) {
    const auto path = t.dir / "tasks.jsonl";
    testing::write_text_file(path, file_text);
    return run_on(command, path.string());
  }
  // Separate from run so that a path with no file behind it can be passed, as the last check in
  // Errors does.
  std::string run_on(const std::string& command, const std::string& path) {
    for (const auto& c : commands::command_table()) {
      if (c.name != command) continue;
      // Non-fatal, because GoogleTest's ASSERT macros need a function that returns void.
      EXPECT_TRUE(c.built());
      const auto r = c.short_body(t.core, commands::Payload::of(json::Value{{"path", path}}));
      return r ? json::write(*r) : "error: " + r.error();
    }
    // A misspelt or removed command name ends here and fails the caller's comparison.
    return "no such command";
  }
  testing::TestCore t;
};

// One file with an image task, a video task, an older asset line, an older video line and a task of neither kind.
const std::string kMixedFile =
    R"({"v":"marlixgen.v1","task":"猫","make":" image.character_variant ","model":"gpt-image-2",)"
    R"("refs":[{"kind":"IMAGE","slot":"@Image1","src":"/a.png"},{"kind":"video","slot":"@Video1","src":"/v.mp4","role":"动作"}],)"
    R"("prompt":"@Image1 @Video1","source":"s","out":"/o/cat.png","set":{"quality":2}})"
    "\n"
    R"({"v":"marlixgen.v1","task":"镜头","make":"video.sg","model":"sd2","refs":[{"kind":"audio","slot":"@Audio1","src":"/a.mp3"}],)"
    R"("prompt":"@Audio1","source":"s","out":"/o/shot.mp4","set":{"ratio":"16:9","duration":"10","mode":null,"shots":3,"audio":true,"quality":"hd"}})"
    "\n\n"
    R"({"asset":"椅子","type":"scene_variant","prompt":"p","output":"/o/chair.png","references":["/r.png"]})"
    "\n"
    R"({"task":"旧镜头","inputs":[{"slot":"@Image1","path":"/i.png"}],"prompt":"@Image1","parameters":{"shots":"2"}})"
    "\n"
    R"({"v":"marlixgen.v1","task":"声","make":"Image.prop","model":"m","refs":[],"prompt":"p","source":"s","out":"o","set":{}})";

// The whole reply is compared as text, so a moved key fails too. The first task lacks a ratio and
// still gets "4:3", along with a warning; its numeric quality 2 becomes "2", and its video
// reference moves to unsupportedReferences. "Image.prop" on the last line is left out because the
// prefix match is case-sensitive.
TEST_F(TaskFileImport, AssetTasksInKeyOrder) {
  EXPECT_EQ(
      run("read_asset_jsonl", kMixedFile),
      R"([{"asset":"猫","type":"character","model":"gpt-image-2","quality":"2","aspect_ratio":"4:3",)"
      R"("references":["/a.png"],"prompt":"@Image1 @Video1","source":"s","output":"/o/cat.png",)"
      R"("unsupportedReferences":[{"kind":"video","slot":"@Video1","src":"/v.mp4","role":"动作"}],)"
      R"("warnings":["set 缺少推荐参数 ratio","参考素材 @Video1 是 video，当前图片生成适配只支持 image 参考"],"legacyFormat":false},)"
      R"({"asset":"椅子","type":"scene","model":"gpt-image-2","quality":"2k","aspect_ratio":"4:3",)"
      R"("references":["/r.png"],"prompt":"p","source":"","output":"/o/chair.png","unsupportedReferences":[],)"
      R"("warnings":["使用旧版资产 JSONL 字段，已按 marlixgen.v1 兼容导入","refs 中的 @Image1 未在 prompt 中引用"],)"
      R"("legacyFormat":true}])");
}

// Values change type on the way: duration "10" becomes the number 10, audio true becomes "true",
// and a null mode becomes "". A null mode counts as present and draws no warning, while the older
// line, which lacks mode, gets one.
TEST_F(TaskFileImport, VideoTasksInKeyOrder) {
  EXPECT_EQ(
      run("read_video_jsonl", kMixedFile),
      R"([{"task":"镜头","model":"sd2","ratio":"16:9","duration":10,)"
      R"("parameters":{"mode":"","shots":3,"quality":"hd","audio":"true"},)"
      R"("inputs":[{"slot":"@Audio1","type":"audio","path":"/a.mp3","role":null}],"prompt":"@Audio1","output":"/o/shot.mp4",)"
      R"("warnings":["参考素材 @Audio1 是 audio，当前视频生成适配只支持 image 参考"],"legacyFormat":false},)"
      R"({"task":"旧镜头","model":"sd2-720p-fast","ratio":"","duration":null,)"
      R"("parameters":{"mode":"","shots":2,"quality":"","audio":""},)"
      R"("inputs":[{"slot":"@Image1","type":"image","path":"/i.png","role":null}],"prompt":"@Image1","output":"",)"
      R"("warnings":["使用旧版视频 JSONL 字段，已按 marlixgen.v1 兼容导入","set 缺少推荐参数 ratio","set 缺少推荐参数 duration",)"
      R"("set 缺少推荐参数 quality","set 缺少推荐参数 mode","set 缺少推荐参数 audio"],"legacyFormat":true}])");
}

// The type is make without "image.", and the three known _variant names are shortened. The match
// is exact, so "Prop_Variant" passes through unchanged, and a bare "image." gives an empty type
// instead of an error.
TEST_F(TaskFileImport, AssetTypes) {
  struct Case {
    const char* make;
    const char* type;
  } cases[] = {
      {"image.character_variant", "character"}, {"image.prop_variant", "prop"},
      {"image.scene_variant", "scene"},         {"image.character", "character"},
      {"image.Prop_Variant", "Prop_Variant"},   {"image.", ""},
  };
  for (const auto& c : cases) {
    const std::string reply =
        run("read_asset_jsonl", std::string(R"({"v":"marlixgen.v1","task":"a","make":")") + c.make +
                                    R"(","model":"m","refs":[],"prompt":"p","source":"s","out":"o","set":{}})");
    // The closing quote and comma are part of the search, so "prop" cannot match inside
    // "prop_variant".
    EXPECT_NE(reply.find(std::string(R"("type":")") + c.type + R"(",)"), std::string::npos) << c.make << ": " << reply;
  }
}

// Each value is raw JSON, so quotes inside it make it a string. Text is trimmed and may carry a
// sign, so " +7 " gives 7; a unit suffix or a fraction gives null without failing the import.
TEST_F(TaskFileImport, VideoDurations) {
  struct Case {
    const char* value;
    const char* duration;
  } cases[] = {{R"("10")", "10"}, {R"("10s")", "null"}, {"10.5", "null"}, {"-2", "-2"}, {R"(" +7 ")", "7"}};
  for (const auto& c : cases) {
    const std::string reply =
        run("read_video_jsonl", std::string(R"({"v":"marlixgen.v1","task":"a","make":"video.other",)") +
                                    R"("model":"m","refs":[],"prompt":"p","source":"s","out":"o","set":{"duration":)" +
                                    c.value + "}}");
    EXPECT_NE(reply.find(std::string(R"("duration":)") + c.duration + ","), std::string::npos)
        << c.value << ": " << reply;
  }
}

TEST_F(TaskFileImport, Errors) {
  const std::string only_video =
      R"({"v":"marlixgen.v1","task":"a","make":"video.sg","model":"m","refs":[],"prompt":"p","source":"s","out":"o","set":{}})";
  const std::string only_image =
      R"({"v":"marlixgen.v1","task":"a","make":"image.x","model":"m","refs":[],"prompt":"p","source":"s","out":"o","set":{}})";
  // Differs from only_video in the capital V, which is enough for the video command to pass it
  // over.
  const std::string capital_video =
      R"({"v":"marlixgen.v1","task":"a","make":"Video.sg","model":"m","refs":[],"prompt":"p","source":"s","out":"o","set":{}})";
  struct Case {
    const char* command;
    std::string file;
    std::string reply;
  } cases[] = {
      {"read_asset_jsonl", only_video, "error: JSONL 文件里没有可导入的图片资产任务（需要 make 以 image. 开头）"},
      {"read_video_jsonl", only_image + "\n" + capital_video,
       "error: JSONL 文件里没有可导入的视频任务（需要 make 以 video. 开头）"},
      {"read_asset_jsonl", only_image + "\n" + R"({"task":"t","inputs":[{"slot":"@Image1"}],"prompt":"p"})",
       "error: JSONL 第 2 行 refs[].src 不能为空"},
      {"read_video_jsonl", only_video + "\n[]", "error: JSONL 第 2 行必须是 JSON 对象"},
      {"read_video_jsonl", "", "error: JSONL 文件里没有可导入的任务"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.command, c.file), c.reply) << c.command << " " << c.file;
  EXPECT_EQ(run_on("read_asset_jsonl", (t.dir / "none.jsonl").string()),
            "error: 读取 JSONL 失败: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace marlix
