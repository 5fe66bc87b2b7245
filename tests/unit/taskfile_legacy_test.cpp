/*
 * Feeds single lines in the older asset and video formats to parse_task_jsonl and checks the
 * ProtocolTask and warnings that come out. An asset or video line is first mapped to protocol
 * fields, with defaults for what the old format lacks, and then goes through lenient checks.
 * Misnumbered slots and prompt references without a slot therefore become warnings here, while
 * missing required texts, empty slots or paths, and repeated slots still fail the file.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/writer.hpp"
#include "marlixgen_protocol/task_file.hpp"

namespace marlix::marlixgen {
namespace {

// Comes first among the warnings of a converted asset line, ahead of those from the later checks;
// kVideoNote does the same for video lines.
constexpr const char* kAssetNote = "使用旧版资产 JSONL 字段，已按 marlixgen.v1 兼容导入";
constexpr const char* kVideoNote = "使用旧版视频 JSONL 字段，已按 marlixgen.v1 兼容导入";

// Holds its own copies, so both stay valid after the parse result inside read_one is gone.
struct Read {
  ProtocolTask task;
  std::vector<std::string> warnings;
};

// Expects the line to parse into exactly one task. On failure it records the error with the line
// and returns an empty Read, so the caller goes on and its own checks fail too.
Read read_one(const std::string& line) {
  const auto r = parse_task_jsonl(line);
  EXPECT_TRUE(r.has_value()) << line << "\n" << (r ? "" : r.error());
  if (!r) return {};
  EXPECT_EQ(r->task_records.size(), 1u);
  // The lists from warnings_by_task run parallel to task_records, so index 0 belongs to the same
  // task in both.
  return {r->task_records[0], warnings_by_task(*r)[0]};
}

// Flattens each reference to "kind slot src", so one comparison covers order, count and content.
std::vector<std::string> slots_of(const ProtocolTask& t) {
  std::vector<std::string> out;
  for (const auto& r : t.refs) out.push_back(r.kind + " " + r.slot + " " + r.src);
  return out;
}

TEST(TaskFileLegacy, AssetLineWithDefaults) {
  const Read r = read_one(R"({"asset":" 木椅 ","prompt":"一把椅子","output":"/out/chair.png"})");
  EXPECT_EQ(r.task.v, "marlixgen.v1");
  EXPECT_EQ(r.task.task, "木椅");
  EXPECT_EQ(r.task.make, "image.prop");
  EXPECT_EQ(r.task.model, "gpt-image-2");
  // Comparing the written text also pins the key order, ratio before quality.
  EXPECT_EQ(json::write(r.task.set), R"({"ratio":"4:3","quality":"2k"})");
  EXPECT_EQ(r.task.source, "");
  EXPECT_EQ(r.task.out, "/out/chair.png");
  EXPECT_TRUE(r.task.refs.empty());
  EXPECT_TRUE(r.task.legacy);
  EXPECT_EQ(r.warnings, std::vector<std::string>{kAssetNote});
}

// Numbers are turned into text for an asset line, so quality 4 is stored as "4".
TEST(TaskFileLegacy, AssetLineFields) {
  const Read r =
      read_one(R"({"asset":"A","type":"character_variant","model":"m2","quality":4,"aspect_ratio":"16:9","source":"s",)"
               R"("references":["/a.png",""," ",3,{"p":1},"  /b.png  "],"prompt":"无引用","output":"o","status":"x"})");
  EXPECT_EQ(r.task.make, "image.character_variant");
  EXPECT_EQ(r.task.model, "m2");
  EXPECT_EQ(json::write(r.task.set), R"({"ratio":"16:9","quality":"4"})");
  EXPECT_EQ(r.task.source, "s");
  // Entries that are blank or not strings are dropped before slots are numbered, and paths are
  // trimmed. "/b.png" is sixth in the list but the second one kept, so it becomes @Image2.
  EXPECT_EQ(slots_of(r.task), (std::vector<std::string>{"image @Image1 /a.png", "image @Image2 /b.png"}));
  EXPECT_EQ(r.warnings, (std::vector<std::string>{kAssetNote, "refs 中的 @Image1 未在 prompt 中引用",
                                                  "refs 中的 @Image2 未在 prompt 中引用",
                                                  "字段 status 像生成结果或人工审核状态，不属于 MarlixGen 任务协议"}));
  // A type that already starts with "image." is not prefixed again. The test is case-sensitive, so
  // "Image.x" gets the prefix on top.
  EXPECT_EQ(read_one(R"({"asset":"A","type":"image.character","prompt":"p","output":"o"})").task.make,
            "image.character");
  EXPECT_EQ(read_one(R"({"asset":"A","type":"Image.x","prompt":"p","output":"o"})").task.make, "image.Image.x");
}

// One reference yields just @Image1, so the other two names in the prompt have no slot. On a
// protocol line the same mismatch is an error.
TEST(TaskFileLegacy, PromptReferencesWithoutSlotAreWarnings) {
  const Read r = read_one(R"({"asset":"A","references":["/a.png"],"prompt":"@Image1 @Image3 @Video1","output":"o"})");
  EXPECT_EQ(r.warnings, (std::vector<std::string>{kAssetNote, "prompt 引用了 @Image3，但 refs 中不存在该 slot",
                                                  "prompt 引用了 @Video1，但 refs 中不存在该 slot"}));
}

TEST(TaskFileLegacy, VideoLine) {
  const Read r = read_one(
      R"({"task":"镜头1","inputs":[{"slot":"@Image2","path":"/b.png"},{"slot":"@Image1","path":"/a.png","type":" Image "},)"
      R"("skip",{"type":"Video","slot":"@Video1","path":"/v.mp4"},{"slot":" @Audio1 ","path":"/a.mp3"}],)"
      R"("ratio":"16:9","duration":"8","parameters":{"mode":null,"quality":"pro","ratio":"1:1","duration":3,"x":1},)"
      R"("prompt":"@Image1 @Image2 @Video1 @Audio1"})");
  EXPECT_EQ(r.task.make, "video.sg");
  EXPECT_EQ(r.task.model, "sd2-720p-fast");
  EXPECT_EQ(r.task.source, "");
  EXPECT_EQ(r.task.out, "");
  EXPECT_TRUE(r.task.legacy);
  // Ratio and duration come from the line itself, not from the "1:1" and 3 in parameters, and "8"
  // turns into a number. The unknown x is dropped, but a null mode is kept.
  EXPECT_EQ(json::write(r.task.set), R"({"ratio":"16:9","duration":8,"mode":null,"quality":"pro"})");
  EXPECT_EQ(slots_of(r.task), (std::vector<std::string>{"image @Image2 /b.png", "image @Image1 /a.png",
                                                        "video @Video1 /v.mp4", "audio @Audio1 /a.mp3"}));
  for (const auto& ref : r.task.refs) EXPECT_EQ(ref.role, std::nullopt);
  // Slots are compared with the position among references of the same kind, so two swapped images
  // give two warnings. The null mode is present and therefore not listed as missing.
  EXPECT_EQ(r.warnings,
            (std::vector<std::string>{kVideoNote, "image 类型第 1 个素材应使用 slot @Image1，当前为 @Image2",
                                      "image 类型第 2 个素材应使用 slot @Image2，当前为 @Image1",
                                      "set 缺少推荐参数 shots", "set 缺少推荐参数 audio"}));
}

TEST(TaskFileLegacy, VideoDurationAndRatioComeOnlyFromTheLine) {
  struct Case {
    const char* members;
    const char* set;
  } cases[] = {
      {R"("duration":"8")", R"({"duration":8})"},
      {R"("duration":8)", R"({"duration":8})"},
      {R"("duration":"8s")", "{}"},
      {R"("duration":8.5)", "{}"},
      {R"("duration":"")", "{}"},
      {R"("parameters":{"ratio":"1:1","duration":5})", "{}"},
      {R"("parameters":[1],"ratio":7)", R"({"ratio":"7"})"},
      {R"("parameters":{"shots":3,"audio":true})", R"({"shots":3,"audio":true})"},
  };
  for (const auto& c : cases) {
    // A null inputs still marks the line as an older video task; without that key it would not be
    // recognised.
    const Read r = read_one(std::string(R"({"task":"t","inputs":null,"prompt":"p",)") + c.members + "}");
    EXPECT_EQ(json::write(r.task.set), c.set) << c.members;
    const bool has_duration = r.task.set.contains("duration");
    const bool warned =
        std::find(r.warnings.begin(), r.warnings.end(), "set 缺少推荐参数 duration") != r.warnings.end();
    // Two booleans that must differ: a duration is either stored or warned about, never both and
    // never neither.
    EXPECT_NE(has_duration, warned) << c.members;
  }
}

// Repeated asset paths pass because their slots are generated and so stay distinct, whereas video
// lines bring their own slots, which are trimmed before the duplicate check. Inputs that are an
// object count as no references. In the last case the mere presence of v, even null, sends the
// line down the protocol path despite its asset key.
TEST(TaskFileLegacy, FieldsAndReferencesThatFailTheFile) {
  struct Case {
    const char* line;
    const char* error;
  } cases[] = {
      {R"({"asset":"","prompt":"p","output":"o"})", "JSONL 第 1 行缺少 asset 或 asset 不是非空字符串"},
      {R"({"asset":"a","output":"o"})", "JSONL 第 1 行缺少 prompt 或 prompt 不是非空字符串"},
      {R"({"asset":"a","prompt":"p"})", "JSONL 第 1 行缺少 output 或 output 不是非空字符串"},
      {R"({"asset":"a","prompt":"p","output":"o","references":["x"," x "]})", "ok"},
      {R"({"task":" ","inputs":[],"prompt":"p"})", "JSONL 第 1 行缺少 task 或 task 不是非空字符串"},
      {R"({"task":"t","inputs":[]})", "JSONL 第 1 行缺少 prompt 或 prompt 不是非空字符串"},
      {R"({"task":"t","inputs":[{"path":"/a.png"}],"prompt":"p"})", "JSONL 第 1 行 refs[].slot 不能为空"},
      {R"({"task":"t","inputs":[{"slot":"@Image1"}],"prompt":"p"})", "JSONL 第 1 行 refs[].src 不能为空"},
      {R"({"task":"t","inputs":[{"slot":"@Image1","path":"a","type":" "}],"prompt":"p"})", "ok"},
      {R"({"task":"t","inputs":[{"slot":"@Image1","path":"a"},{"slot":" @Image1","path":"b"}],"prompt":"p"})",
       "JSONL 第 1 行 refs slot 重复：@Image1"},
      {R"({"task":"t","inputs":{"slot":"x"},"prompt":"p"})", "ok"},
      {R"({"v":null,"asset":"a","prompt":"p","output":"o"})", "JSONL 第 1 行缺少 v 或 v 不是非空字符串"},
  };
  for (const auto& c : cases) {
    const auto r = parse_task_jsonl(c.line);
    EXPECT_EQ(r ? std::string("ok") : r.error(), c.error) << c.line;
  }
  // No line can give a blank kind (a blank type falls back to the slot), but the check holds for any task.
  EXPECT_EQ(check_task_refs({{"\u3000", "@Image1", "a", std::nullopt}}, 7).error(),
            "JSONL 第 7 行 refs[].kind 不能为空");
}

// A type that is not blank wins even when the slot says otherwise, and a number is taken as text.
// Otherwise the start of the slot decides, ignoring case and outer blanks, and a slot such as "x"
// falls back to image.
TEST(TaskFileLegacy, InputKindFollowsTypeThenSlot) {
  struct Case {
    const char* input;
    const char* kind;
  } cases[] = {
      {R"({"type":"Video","slot":"@Image1","path":"p"})", "video"},
      {R"({"type":3,"slot":"@Image1","path":"p"})", "3"},
      {R"({"slot":"@Audio1","path":"p"})", "audio"},
      {R"({"slot":" @VIDEO1","path":"p"})", "video"},
      {R"({"slot":"@Image1","path":"p"})", "image"},
      {R"({"slot":"x","path":"p","type":""})", "image"},
  };
  for (const auto& c : cases) {
    const Read r = read_one(std::string(R"({"task":"t","prompt":"p","inputs":[)") + c.input + "]}");
    // Fatal, since read_one may return a task without references and the next line indexes the
    // first.
    ASSERT_EQ(r.task.refs.size(), 1u) << c.input;
    EXPECT_EQ(r.task.refs[0].kind, c.kind) << c.input;
  }
}

}  // namespace
}  // namespace marlix::marlixgen
