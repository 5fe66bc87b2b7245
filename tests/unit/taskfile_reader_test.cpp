/*
 * Pins down how parse_task_jsonl treats protocol lines: the exact error texts, which error wins
 * when several apply, the line numbers and the warnings. Most cases take one well-formed object,
 * change a detail and write it back as a single line, so the change alone explains the result. The
 * first error ends the parse and discards the tasks read before it, while warnings are collected
 * with their line and can be regrouped by task. The last tests go below and above the parser, to
 * prompt scanning, single-field conversion and reading from disk.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "marlixgen_protocol/fields.hpp"
#include "marlixgen_protocol/task_file.hpp"
#include "temp_dir.hpp"

namespace marlix::marlixgen {
namespace {

// A protocol line that draws no warning.
json::Value good_object() {
  auto v = json::parse_value(
      R"({"v":"marlixgen.v1","task":"猫","make":"image.prop","model":"gpt-image-2",)"
      R"("refs":[{"kind":"image","slot":"@Image1","src":"/in/a.png"}],"prompt":"画 @Image1","source":"第1集",)"
      R"("out":"/out/cat.png","set":{"ratio":"4:3","quality":"2k"}})");
  // Dereferenced without a check, so the literal above must stay valid JSON.
  return *v;
}

// The result has no line break, so tests can join copies with their own line ends and use its size
// to work out column numbers.
std::string good_line() {
  return json::write(good_object());
}

// Works on a new object for each call, so a change made for one case cannot leak into the next.
std::string line_with(const std::function<void(json::Value&)>& change) {
  json::Value v = good_object();
  change(v);
  return json::write(v);
}

std::string error_of(const std::string& text) {
  const auto r = parse_task_jsonl(text);
  return r ? std::string("ok") : r.error();
}

TEST(TaskFileReader, ErrorsNameTheLine) {
  // Its byte length gives the expected columns, which count bytes from 1. In g + " x" the x sits
  // at size + 2, and in g + g the second object starts at size + 1. A lone carriage return is
  // whitespace and not a line end, so "[" after it is also at size + 2.
  const std::string g = good_line();
  struct Case {
    const char* what;
    std::string text;
    std::string error;
  } cases[] = {
      {"empty file", "", "JSONL 文件里没有可导入的任务"},
      {"blank lines only", "\n  \r\n\t\n\u3000\n", "JSONL 文件里没有可导入的任务"},
      {"broken third line after a blank one", g + "\n\n{broken\n" + g,
       "JSONL 第 3 行解析失败: key must be a string at line 1 column 2"},
      {"array", "[1]", "JSONL 第 1 行必须是 JSON 对象"},
      {"bare text", R"("text")", "JSONL 第 1 行必须是 JSON 对象"},
      {"object and more", g + " x",
       "JSONL 第 1 行解析失败: trailing characters at line 1 column " + std::to_string(g.size() + 2)},
      {"two objects", g + g,
       "JSONL 第 1 行解析失败: trailing characters at line 1 column " + std::to_string(g.size() + 1)},
      {"byte-order marks before an unknown line", "\n\xEF\xBB\xBF\xEF\xBB\xBF{}",
       "JSONL 第 2 行无法识别：缺少 marlixgen.v1 的 v 字段，也不是旧版资产或视频任务"},
      {"CR LF line ends", g + "\r\n\r\n[]\r\n", "JSONL 第 3 行必须是 JSON 对象"},
      {"old Mac line ends are one line", g + "\r[]",
       "JSONL 第 1 行解析失败: trailing characters at line 1 column " + std::to_string(g.size() + 2)},
      {"task without inputs", R"({"task":"a","prompt":"p"})",
       "JSONL 第 1 行无法识别：缺少 marlixgen.v1 的 v 字段，也不是旧版资产或视频任务"},
      {"next version", line_with([](auto& o) { o["v"] = "marlixgen.v2"; }),
       "JSONL 第 1 行协议版本不支持：marlixgen.v2，当前只支持 marlixgen.v1"},
      {"number as version", line_with([](auto& o) { o["v"] = 1; }),
       "JSONL 第 1 行协议版本不支持：1，当前只支持 marlixgen.v1"},
      {"empty version", line_with([](auto& o) { o["v"] = ""; }), "JSONL 第 1 行缺少 v 或 v 不是非空字符串"},
      {"null version", line_with([](auto& o) { o["v"] = nullptr; }), "JSONL 第 1 行缺少 v 或 v 不是非空字符串"},
      {"no set", line_with([](auto& o) { o.erase("set"); }), "JSONL 第 1 行 set 必须是对象"},
      {"set as list", line_with([](auto& o) { o["set"] = json::Value::array(); }), "JSONL 第 1 行 set 必须是对象"},
      {"version before set", line_with([](auto& o) {
         // Both the version and set are wrong here, and the version must be the one reported.
         o.erase("set");
         o["v"] = "x";
       }),
       "JSONL 第 1 行协议版本不支持：x，当前只支持 marlixgen.v1"},
      {"no refs", line_with([](auto& o) { o.erase("refs"); }), "JSONL 第 1 行缺少 refs"},
      {"refs as object", line_with([](auto& o) { o["refs"] = json::Value::object(); }),
       "JSONL 第 1 行 refs 必须是数组"},
      {"refs null", line_with([](auto& o) { o["refs"] = nullptr; }), "JSONL 第 1 行 refs 必须是数组"},
      {"set before refs", line_with([](auto& o) {
         o.erase("refs");
         o["set"] = 1;
       }),
       "JSONL 第 1 行 set 必须是对象"},
      {"reference not an object", line_with([](auto& o) { o["refs"].push_back("b.png"); }),
       "JSONL 第 1 行 refs[1] 必须是对象"},
      {"reference without kind", line_with([](auto& o) { o["refs"][0].erase("kind"); }),
       "JSONL 第 1 行缺少 kind 或 kind 不是非空字符串"},
      {"blank slot", line_with([](auto& o) { o["refs"][0]["slot"] = " "; }),
       "JSONL 第 1 行缺少 slot 或 slot 不是非空字符串"},
      {"source of null", line_with([](auto& o) { o["refs"][0]["src"] = nullptr; }),
       "JSONL 第 1 行缺少 src 或 src 不是非空字符串"},
      {"slot repeated with blanks", line_with([](auto& o) {
         // Slots are trimmed before they are compared, so the outer blanks do not make this one
         // distinct.
         o["refs"].push_back({{"kind", "image"}, {"slot", " @Image1 "}, {"src", "b.png"}});
       }),
       "JSONL 第 1 行 refs slot 重复：@Image1"},
      {"references before task", line_with([](auto& o) {
         // Without a task the line would fail anyway, but references are checked earlier. The
         // index in the message counts from 0, so the second entry is refs[1].
         o.erase("task");
         o["refs"].push_back(1);
       }),
       "JSONL 第 1 行 refs[1] 必须是对象"},
      {"task of blanks", line_with([](auto& o) { o["task"] = "  "; }), "JSONL 第 1 行缺少 task 或 task 不是非空字符串"},
      {"task before make", line_with([](auto& o) {
         o.erase("make");
         o.erase("task");
       }),
       "JSONL 第 1 行缺少 task 或 task 不是非空字符串"},
      {"make before out", line_with([](auto& o) {
         o.erase("make");
         o.erase("out");
       }),
       "JSONL 第 1 行缺少 make 或 make 不是非空字符串"},
      {"model as list", line_with([](auto& o) { o["model"] = json::Value::array(); }),
       "JSONL 第 1 行缺少 model 或 model 不是非空字符串"},
      {"no prompt", line_with([](auto& o) { o.erase("prompt"); }), "JSONL 第 1 行缺少 prompt 或 prompt 不是非空字符串"},
      {"no source", line_with([](auto& o) { o.erase("source"); }), "JSONL 第 1 行缺少 source 或 source 不是非空字符串"},
      {"no out", line_with([](auto& o) { o.erase("out"); }), "JSONL 第 1 行缺少 out 或 out 不是非空字符串"},
      {"prompt names a missing slot", line_with([](auto& o) { o["prompt"] = "@Image1 和 @Image2"; }),
       "JSONL 第 1 行：prompt 引用了 @Image2，但 refs 中不存在该 slot"},
      {"first image numbered 2", line_with([](auto& o) {
         // The prompt changes along with the slot; otherwise it would name a slot that no longer
         // exists, which is an error of its own.
         o["refs"][0]["slot"] = "@Image2";
         o["prompt"] = "@Image2";
       }),
       "JSONL 第 1 行：image 类型第 1 个素材应使用 slot @Image1，当前为 @Image2"},
      {"leading zero", line_with([](auto& o) {
         // The slot is compared as text with the expected name, so "@Image01" is not accepted as
         // number 1.
         o["refs"][0]["slot"] = "@Image01";
         o["prompt"] = "@Image01";
       }),
       "JSONL 第 1 行：image 类型第 1 个素材应使用 slot @Image1，当前为 @Image01"},
      {"kinds numbered apart", line_with([](auto& o) {
         // Kinds are trimmed and lowercased, and each has its own count. @Video1 is right although
         // it is the second reference, while @Audio2 is wrong because it is the first audio.
         o["refs"].push_back({{"kind", " Video "}, {"slot", "@Video1"}, {"src", "v.mp4"}});
         o["refs"].push_back({{"kind", "AUDIO"}, {"slot", "@Audio2"}, {"src", "a.mp3"}});
         o["prompt"] = "@Image1 @Video1 @Audio2";
       }),
       "JSONL 第 1 行：audio 类型第 1 个素材应使用 slot @Audio1，当前为 @Audio2"},
      {"an error on line 5 discards lines 1 to 4", g + "\n" + g + "\n" + g + "\n" + g + "\n" + "{}",
       "JSONL 第 5 行无法识别：缺少 marlixgen.v1 的 v 字段，也不是旧版资产或视频任务"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.what;
}

TEST(TaskFileReader, ReadsAProtocolLine) {
  const auto r = parse_task_jsonl(line_with([](auto& o) {
    o["task"] = "  猫 ";
    o["refs"][0]["role"] = "主体";
    // Keys that are not known parameters stay in set with their nested values intact.
    o["set"]["extra"] = {{"nested", json::Value::array({1, 2.5})}};
    // With v present the line is read as a protocol line, so this key neither marks it as legacy
    // nor draws a warning.
    o["asset"] = "ignored";
  }));
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->task_records.size(), 1u);
  const ProtocolTask& t = r->task_records[0];
  EXPECT_EQ(t.v, "marlixgen.v1");
  EXPECT_EQ(t.task, "猫");
  EXPECT_EQ(t.make, "image.prop");
  EXPECT_EQ(t.model, "gpt-image-2");
  ASSERT_EQ(t.refs.size(), 1u);
  EXPECT_EQ(t.refs[0].kind, "image");
  EXPECT_EQ(t.refs[0].slot, "@Image1");
  EXPECT_EQ(t.refs[0].src, "/in/a.png");
  EXPECT_EQ(t.refs[0].role, "主体");
  EXPECT_EQ(t.prompt, "画 @Image1");
  EXPECT_EQ(t.source, "第1集");
  EXPECT_EQ(t.out, "/out/cat.png");
  EXPECT_EQ(t.line, 1u);
  EXPECT_EQ(json::write(t.set), R"({"ratio":"4:3","quality":"2k","extra":{"nested":[1,2.5]}})");
  EXPECT_FALSE(t.legacy);
  EXPECT_TRUE(r->warnings.empty());

  // A repeated key inside `set` keeps its last value.
  const auto repeated = parse_task_jsonl(
      R"({"v":"marlixgen.v1","task":"a","make":"image.x","model":"m","refs":[],"prompt":"p","source":"s","out":"o",)"
      R"("set":{"ratio":"1:1","quality":"2k","ratio":"16:9"}})");
  ASSERT_TRUE(repeated.has_value()) << repeated.error();
  // The last value wins, but the key keeps its first position, ahead of quality.
  EXPECT_EQ(json::write(repeated->task_records[0].set), R"({"ratio":"16:9","quality":"2k"})");

  // A number is accepted where text is required and becomes "12", and a null role reads the same
  // as an absent one.
  const auto numeric = parse_task_jsonl(line_with([](auto& o) {
    o["task"] = 12;
    o["refs"][0]["role"] = nullptr;
  }));
  ASSERT_TRUE(numeric.has_value()) << numeric.error();
  EXPECT_EQ(numeric->task_records[0].task, "12");
  EXPECT_EQ(numeric->task_records[0].refs[0].role, std::nullopt);
}

TEST(TaskFileReader, ByteOrderMarksAndBlankLinesKeepTheNumbering) {
  const std::string g = good_line();
  const auto r = parse_task_jsonl("\xEF\xBB\xBF" + g + "\r\n\r\n  \xEF\xBB\xBF" + g + "\n\n" + g);
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->task_records.size(), 3u);
  EXPECT_EQ(r->task_records[0].line, 1u);
  EXPECT_EQ(r->task_records[1].line, 3u);
  EXPECT_EQ(r->task_records[2].line, 5u);
}

TEST(TaskFileReader, WarningsTravelWithTheirLineInOrder) {
  // Provokes ten warnings: two unused slots, six parameters and two extra keys. Score is added
  // before status but reported after it, so the order does not follow the object. A reference of
  // kind "note" is exempt from the slot numbering rule.
  const std::string video_sg = line_with([](auto& o) {
    o["make"] = "video.sg";
    o["set"] = json::Value::object();
    o["score"] = 9;
    o["status"] = "done";
    o["refs"].push_back({{"kind", "note"}, {"slot", "备注"}, {"src", "n.txt"}});
    o["prompt"] = "画";
  });
  // An empty set draws no warning for this make, because it is neither an image nor a video task.
  const std::string other_make = line_with([](auto& o) {
    o["make"] = "audio.x";
    o["set"] = json::Value::object();
  });
  // The null ratio counts as given, and unlike video.sg this make is not asked for shots or audio.
  const std::string video_other = line_with([](auto& o) {
    o["make"] = " video.other ";
    o["set"] = {{"ratio", nullptr}, {"mode", "pro"}};
  });
  const auto r = parse_task_jsonl(video_sg + "\n" + good_line() + "\n\n" + other_make + "\n" + video_other);
  ASSERT_TRUE(r.has_value()) << r.error();
  // Copied into pairs, which compare with == and let one check cover line, text and order.
  std::vector<std::pair<std::uint64_t, std::string>> got;
  for (const auto& w : r->warnings) got.emplace_back(w.line, w.message);
  const std::vector<std::pair<std::uint64_t, std::string>> expected{
      {1, "refs 中的 @Image1 未在 prompt 中引用"},
      {1, "refs 中的 备注 未在 prompt 中引用"},
      {1, "set 缺少推荐参数 ratio"},
      {1, "set 缺少推荐参数 duration"},
      {1, "set 缺少推荐参数 quality"},
      {1, "set 缺少推荐参数 mode"},
      {1, "set 缺少推荐参数 shots"},
      {1, "set 缺少推荐参数 audio"},
      {1, "字段 status 像生成结果或人工审核状态，不属于 MarlixGen 任务协议"},
      {1, "字段 score 像生成结果或人工审核状态，不属于 MarlixGen 任务协议"},
      {5, "set 缺少推荐参数 duration"},
      {5, "set 缺少推荐参数 quality"},
  };
  EXPECT_EQ(got, expected);
  const auto by_task = warnings_by_task(*r);
  ASSERT_EQ(by_task.size(), 4u);
  EXPECT_EQ(by_task[0].size(), 10u);
  EXPECT_TRUE(by_task[1].empty());
  EXPECT_TRUE(by_task[2].empty());
  EXPECT_EQ(by_task[3], (std::vector<std::string>{"set 缺少推荐参数 duration", "set 缺少推荐参数 quality"}));
}

TEST(TaskFileReader, PromptReferences) {
  // Lenient checks report every prompt reference without a slot; the task has no references.
  const auto references_in = [](const std::string& prompt) {
    // Built by hand with an empty make, so no parameter is expected of it and the warnings come
    // from the prompt alone.
    ProtocolTask task;
    task.line = 1;
    task.prompt = prompt;
    std::vector<std::string> found;
    // The final false selects lenient checking, which returns the findings as warnings instead of
    // failing at the first one.
    const auto warnings = validate_task_record(task, json::Value::object(), false);
    EXPECT_TRUE(warnings.has_value());
    for (const auto& w : *warnings) found.push_back(w);
    return found;
  };
  const auto missing = [](std::string token) { return "prompt 引用了 " + token + "，但 refs 中不存在该 slot"; };
  // A reference is "@", a kind with its capital letter, and digits directly after it, with no
  // letter behind them. Text in front does not matter, so "glued@Video3" counts. A name used twice
  // is reported once, and the digits are kept as text, so a number too long for any integer type
  // still comes back whole.
  struct Case {
    std::string prompt;
    std::vector<std::string> tokens;
  } cases[] = {
      {"@Image1@Image2", {"@Image1", "@Image2"}},
      {"@Image alone, @image1, @Image1a, @Image_1, @ Image1, @", {}},
      {"glued@Video3, @@Audio12。", {"@Video3", "@Audio12"}},
      {"邮箱a@Image2。@Image2 again", {"@Image2"}},
      {"@Image9999999999999999999999", {"@Image9999999999999999999999"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> expected;
    for (const auto& t : c.tokens) expected.push_back(missing(t));
    EXPECT_EQ(references_in(c.prompt), expected) << c.prompt;
  }
}

// Text is trimmed, including U+3000 and U+00A0, and blank strings, null, lists and objects give no
// value. Floats are rewritten, so 8e0 reads as "8.0". Integers must fit in 64 signed bits: a JSON
// float such as 2.0 is refused, while a string may have one sign and leading zeros, so " 007 "
// gives 7. Full-width digits are text but not an integer.
TEST(TaskFileFields, TextsAndIntegers) {
  struct Case {
    const char* json;
    std::optional<std::string> text;
    std::optional<std::int64_t> integer;
  } cases[] = {
      {R"("  x y \u3000")", "x y", std::nullopt},
      {R"("\u3000\u00a0")", std::nullopt, std::nullopt},
      {R"("")", std::nullopt, std::nullopt},
      {"true", "true", std::nullopt},
      {"false", "false", std::nullopt},
      {"16", "16", 16},
      {"-3", "-3", -3},
      {"2.5", "2.5", std::nullopt},
      {"2.0", "2.0", std::nullopt},
      {"8e0", "8.0", std::nullopt},
      {"9223372036854775807", "9223372036854775807", 9223372036854775807},
      {"18446744073709551615", "18446744073709551615", std::nullopt},
      {"null", std::nullopt, std::nullopt},
      {"[1]", std::nullopt, std::nullopt},
      {"{}", std::nullopt, std::nullopt},
      {R"("+5")", "+5", 5},
      {R"(" 007 ")", "007", 7},
      {R"("-9223372036854775808")", "-9223372036854775808", INT64_MIN},
      {R"("9223372036854775808")", "9223372036854775808", std::nullopt},
      {R"("-")", "-", std::nullopt},
      {R"("8.0")", "8.0", std::nullopt},
      {R"("8 s")", "8 s", std::nullopt},
      {R"("8s")", "8s", std::nullopt},
      {R"("+-1")", "+-1", std::nullopt},
      {R"("１２")", "１２", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto object = json::parse_value(std::string(R"({"k":)") + c.json + "}");
    ASSERT_TRUE(object.has_value()) << c.json;
    EXPECT_EQ(value_field_as_string(*object, "k"), c.text) << c.json;
    EXPECT_EQ(read_integer_field(*object, "k"), c.integer) << c.json;
    // Key lookup is case-sensitive, and a missing key gives no value instead of an error.
    EXPECT_EQ(value_field_as_string(*object, "K"), std::nullopt);
    EXPECT_EQ(read_integer_field(*object, "K"), std::nullopt);
  }
}

TEST(TaskFileReader, ReadsFilesAsUtf8) {
  testing::TempDir dir;
  testing::write_text_file(dir / "ok.jsonl", good_line() + "\n");
  EXPECT_TRUE(parse_task_jsonl_file(dir / "ok.jsonl").has_value());
  // UTF-16 with its byte-order mark.
  testing::write_text_file(dir / "utf16.jsonl", std::string("\xFF\xFE{\0}\0", 6));
  // Failures to open, read or decode share one prefix and name no line, unlike the parse errors
  // above. A directory is the case where the path exists but cannot be read as a file.
  struct Case {
    std::filesystem::path path;
    std::string error;
  } cases[] = {
      {dir / "utf16.jsonl", "读取 JSONL 失败: stream did not contain valid UTF-8"},
      {dir / "missing.jsonl", "读取 JSONL 失败: No such file or directory (os error 2)"},
      {dir.path(), "读取 JSONL 失败: Is a directory (os error 21)"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_task_jsonl_file(c.path).error(), c.error) << c.path;
}

}  // namespace
}  // namespace marlix::marlixgen
