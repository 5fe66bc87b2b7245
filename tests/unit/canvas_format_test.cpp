/*
 * Pins the canvas file format by reading JSON text into a document and comparing what is written
 * back, or the message when reading fails. Small builders wrap a fragment in an otherwise valid
 * document, so a case shows just the part it is about. Most checks then go through `written`,
 * which parses and serializes in one step, and search the pretty output for an exact piece of
 * text, indentation included. The golden files cover whole documents, and the remaining tests look
 * at the parsed document or its compact form. The tests share no state, but updating the golden
 * files writes to their folder.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "canvas/document.hpp"
#include "canvas/validation.hpp"
#include "json/writer.hpp"
#include "temp_dir.hpp"

namespace marlix::canvas {
namespace {

namespace fs = std::filesystem;

// `extra_members` follows `edges` directly, so it is either empty or starts with a comma.
std::string minimal_with(const std::string& extra_members) {
  return R"({"v":"marlix-canvas.v0","id":"c1","title":"t","nodes":[],"edges":[])" + extra_members + "}";
}

// The node lacks the required `position`, which callers add unless its absence is the point.
// `node_members` follows a comma and so must not be empty.
std::string one_node_with(const std::string& node_members) {
  return R"({"v":"marlix-canvas.v0","id":"c1","title":"t","edges":[],"nodes":[{"id":"n1","kind":"text",)" +
         node_members + "}]}";
}

// A failure is recorded here without ending the calling test, which then goes on with an empty
// text. A search expecting nothing to be found would pass on that text, but the recorded failure
// still fails the test.
std::string written(const std::string& text) {
  auto doc = parse_canvas_document(text);
  EXPECT_TRUE(doc.has_value()) << doc.error();
  if (!doc) return {};
  auto out = serialize_canvas_document(*doc);
  EXPECT_TRUE(out.has_value()) << out.error();
  return out ? *out : std::string();
}

TEST(CanvasFormat, GoldenFilesAreWrittenByteForByte) {
  const fs::path dir = MARLIX_GOLDEN_DIR;
  for (const char* name : {"canvas_full", "canvas_minimal"}) {
    SCOPED_TRACE(name);
    const std::string input = testing::read_text_file(dir / (std::string(name) + ".input.json"));
    const std::string out = written(input);
    const fs::path golden = dir / (std::string(name) + ".json");
    // With the variable set, to whatever value, the file is replaced first and the next check
    // compares the output with itself; the fixed-point check below still tests something.
    if (std::getenv("MARLIX_UPDATE_GOLDEN")) testing::write_text_file(golden, out);
    EXPECT_EQ(out, testing::read_text_file(golden));
    // The written form is a fixed point: reading and writing it again changes nothing.
    EXPECT_EQ(written(out), out);
  }
}

// The two optional lists are written even when empty, while empty `created_at` and `updated_at`
// are left out.
TEST(CanvasFormat, MinimalDocumentGainsEmptyListsAndNoStamps) {
  EXPECT_EQ(written(R"({"v":"marlix-canvas.v0","id":"c1","title":"","nodes":[],"edges":[]})"),
            "{\n"
            "  \"v\": \"marlix-canvas.v0\",\n"
            "  \"id\": \"c1\",\n"
            "  \"title\": \"\",\n"
            "  \"nodes\": [],\n"
            "  \"edges\": [],\n"
            "  \"assets\": [],\n"
            "  \"variables\": []\n"
            "}");
}

TEST(CanvasFormat, ReadingFaultsNameTheKeyAndWhereReadingStopped) {
  // `stop` is the text up to the character where reading stopped (on line 1 unless the case says otherwise).
  struct Case {
    // `stop` is located by its first occurrence, so it must be long enough to be unique up to the
    // intended place. A missing field is noticed only at the closing brace of its object: for the
    // first case `stop` is the whole text of 56 characters, which gives column 56.
    std::string text, fault, stop;
  } cases[] = {
      {R"({"v":"marlix-canvas.v0","id":"c1","nodes":[],"edges":[]})", "missing field `title`",
       R"({"v":"marlix-canvas.v0","id":"c1","nodes":[],"edges":[]})"},
      {one_node_with(R"("params":{})"), "missing field `position`", R"("params":{}})"},
      {one_node_with(R"("id":"again","position":{"x":0,"y":0})"), "duplicate field `id`", R"("kind":"text","id")"},
      {one_node_with(R"("params":null,"position":{"x":0,"y":0})"), "invalid type: null, expected a map",
       R"("params":null)"},
      {one_node_with(R"("params":[],"position":{"x":0,"y":0})"), "invalid type: sequence, expected a map",
       R"("params":[])"},
      {R"({"v":"marlix-canvas.v0","id":"c1","title":"t","nodes":{},"edges":[]})",
       "invalid type: map, expected a sequence", R"("nodes":{})"},
      {one_node_with(R"("position":{"x":1e400,"y":0})"), "number out of range", R"("x":1e400)"},
      {one_node_with(R"("position":{"x":"1","y":0})"), "invalid type: string \"1\", expected f64", R"("x":"1")"},
      {minimal_with(R"(,"title":"u")"), "duplicate field `title`", R"("edges":[],"title")"},
      {minimal_with(R"(,"created_at":null)"), "invalid type: null, expected a string", R"("created_at":null)"},
      {minimal_with("") + " {}", "trailing characters", minimal_with("") + " {"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto at = c.text.find(c.stop);
    ASSERT_NE(at, std::string::npos);
    const auto doc = parse_canvas_document(c.text);
    ASSERT_FALSE(doc.has_value());
    // `at` counts from 0 and columns from 1, so offset plus length is the column of the last
    // character of `stop`.
    EXPECT_EQ(doc.error(), "画布文档解析失败: " + c.fault + " at line 1 column " + std::to_string(at + c.stop.size()));
  }
  // The line break restarts the column: the space is column 1 and `x` column 2. Empty text has no
  // character to point at, hence column 0 below.
  const auto second_line = parse_canvas_document(minimal_with("") + "\n x");
  EXPECT_EQ(second_line.error(), "画布文档解析失败: trailing characters at line 2 column 2");
  EXPECT_EQ(parse_canvas_document("").error(), "画布文档解析失败: EOF while parsing a value at line 1 column 0");
}

TEST(CanvasFormat, NestingStopsAtTheHundredTwentyEighthLevel) {
  // The document is level 1, `nodes` 2, the node 3, `params` 4: 123 more arrays inside reach level 127.
  const auto nested = [](int arrays) {
    return one_node_with(R"("position":{"x":0,"y":0},"params":{"deep":)" + std::string(arrays, '[') +
                         std::string(arrays, ']') + "}");
  };
  EXPECT_TRUE(parse_canvas_document(nested(123)).has_value());
  // 4 + 124 = 128 levels, one more than is accepted.
  const auto too_deep = parse_canvas_document(nested(124));
  ASSERT_FALSE(too_deep.has_value());
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the column open.
  EXPECT_EQ(too_deep.error().rfind("画布文档解析失败: recursion limit exceeded at line 1 column ", 0), 0u)
      << too_deep.error();
}

// A null `size` counts as absent and is not written again. Absent `params` become an empty map
// rather than null, and that map is written.
TEST(CanvasFormat, OptionalKeysReadAsTheirDefaults) {
  const auto doc = read_canvas_document(one_node_with(R"("size":null,"position":{"x":0,"y":0})"));
  ASSERT_TRUE(doc.has_value()) << doc.error();
  EXPECT_TRUE(doc->assets.empty());
  EXPECT_TRUE(doc->variables.empty());
  EXPECT_EQ(doc->created_at, "");
  ASSERT_EQ(doc->nodes.size(), 1u);
  EXPECT_FALSE(doc->nodes[0].size.has_value());
  EXPECT_EQ(doc->nodes[0].params, json::Value::object());
  const std::string out = written(one_node_with(R"("size":null,"position":{"x":0,"y":0})"));
  EXPECT_EQ(out.find("\"size\""), std::string::npos);
  EXPECT_NE(out.find("\"params\": {},"), std::string::npos);
}

TEST(CanvasFormat, NumbersKeepTheirKind) {
  // `position` and `size` hold doubles, so the integer 100 comes out as 100.0, while `params` keep
  // integers and floats apart. 18446744073709551615 is the largest unsigned 64-bit value and must
  // not turn into a rounded double.
  const std::string out =
      written(one_node_with(R"("position":{"x":100,"y":-2.50},"size":{"width":1E2,"height":0.5},)"
                            R"("params":{"i":5,"f":2.0,"neg":-0,"big":18446744073709551615,"e":1e16})"));
  // The comma in most of these searches pins the end of the number. `y` and `neg` have none
  // because they come last in their objects, `neg` through the sorting of `params`.
  EXPECT_NE(out.find(R"("x": 100.0,)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("y": -2.5)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("width": 100.0,)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("i": 5,)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("f": 2.0,)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("neg": 0)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("big": 18446744073709551615,)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("e": 1e16,)"), std::string::npos) << out;
}

// Sorting reaches objects inside arrays, as with `d` and `c`. A repeated key is accepted here and
// 3 replaces 1, unlike a repeated field of the document or a node, which is a fault.
TEST(CanvasFormat, FreeFormObjectsAreWrittenWithSortedKeysAndTheLastOfRepeatedKeys) {
  const std::string out =
      written(one_node_with(R"("position":{"x":0,"y":0},"params":{"b":1,"a":{"y":1,"x":[{"d":1,"c":2}]},"b":3})"));
  EXPECT_NE(out.find("      \"params\": {\n"
                     "        \"a\": {\n"
                     "          \"x\": [\n"
                     "            {\n"
                     "              \"c\": 2,\n"
                     "              \"d\": 1\n"
                     "            }\n"
                     "          ],\n"
                     "          \"y\": 1\n"
                     "        },\n"
                     "        \"b\": 3\n"
                     "      },\n"),
            std::string::npos)
      << out;
  // Byte order, not code-point collation: upper case before lower case, ASCII before Chinese.
  const std::string keys = written(one_node_with(R"("position":{"x":0,"y":0},"params":{"中":1,"b":1,"B":1,"_":1})"));
  // By first byte: `B` is 0x42, `_` 0x5F, `b` 0x62 and `中` 0xE4.
  EXPECT_LT(keys.find("\"B\""), keys.find("\"_\""));
  EXPECT_LT(keys.find("\"_\""), keys.find("\"b\""));
  EXPECT_LT(keys.find("\"b\""), keys.find("\"中\""));
}

TEST(CanvasFormat, WideParamsKeepEveryKeyOnceWithItsLastValue) {
  // Keys written in descending order, then the middle one again.
  std::string params = "{";
  // Adding 1000 keeps the keys at four digits, so byte order equals number order in the check
  // below. `k1500` first gets 500, and the repeat must replace that without adding a 1001st key.
  for (int i = 999; i >= 0; --i) params += "\"k" + std::to_string(1000 + i) + "\":" + std::to_string(i) + ",";
  params += "\"k1500\":\"last\"}";
  const auto doc = parse_canvas_document(one_node_with(R"("position":{"x":0,"y":0},"params":)" + params));
  ASSERT_TRUE(doc.has_value()) << doc.error();
  const json::Value& read = doc->nodes[0].params;
  ASSERT_EQ(read.size(), 1000u);
  EXPECT_EQ(read.begin().key(), "k1999");  // read order is kept until writing
  EXPECT_EQ(read.at("k1500"), "last");
  // Conversion to a value is the step that sorts; the document itself still has its read order.
  const json::Value written_params = canvas_document_to_value(*doc)["nodes"][0]["params"];
  ASSERT_EQ(written_params.size(), 1000u);
  int i = 0;
  for (auto it = written_params.begin(); it != written_params.end(); ++it, ++i) {
    ASSERT_EQ(it.key(), "k" + std::to_string(1000 + i));
  }
  EXPECT_EQ(written_params.at("k1500"), "last");
}

// Unknown keys may even repeat, with values of different types, and are also dropped inside
// `position`.
TEST(CanvasFormat, UnknownKeysAreSkippedAndGone) {
  const std::string out = written(one_node_with(R"("color":"red","color":{"x":[1]},"position":{"x":0,"y":0,"z":1})"));
  EXPECT_EQ(out.find("color"), std::string::npos);
  EXPECT_EQ(out.find("\"z\""), std::string::npos);
}

// A null default is treated as none, but 0 is a real value and stays.
TEST(CanvasFormat, VariablesWithoutDefaultAreWrittenWithoutIt) {
  const std::string out =
      written(minimal_with(R"(,"variables":[{"name":"a","default":null},{"name":"b","default":0}])"));
  EXPECT_NE(
      out.find("    {\n      \"name\": \"a\"\n    },\n    {\n      \"name\": \"b\",\n      \"default\": 0\n    }"),
      std::string::npos)
      << out;
}

// Escapes for printable characters are decoded to UTF-8 and `/` stays bare; quotes, backslashes
// and control characters are escaped again.
TEST(CanvasFormat, TextsAreUtf8WithOnlyTheNecessaryEscapes) {
  const std::string out = written(
      R"({"v":"marlix-canvas.v0","id":"c1","title":"夏季 \u6d77\u62a5 \"q\" \\ /\u0001\n","nodes":[],"edges":[]})");
  EXPECT_NE(out.find(R"("title": "夏季 海报 \"q\" \\ /\u0001\n",)"), std::string::npos) << out;
}

TEST(CanvasFormat, CompactFormHasTheSameKeysAndOmissions) {
  const auto doc = read_canvas_document(
      R"({"v":"marlix-canvas.v0","id":"c1","title":"t","nodes":[{"id":"n","kind":"text","position":{"x":1,"y":2},"params":{"b":1,"a":2}}],"edges":[],"updated_at":"u"})");
  ASSERT_TRUE(doc.has_value()) << doc.error();
  // Omitting and sorting happen in the conversion to a value, so the compact writer gets them too:
  // no `size` or `created_at`, and `a` before `b`.
  EXPECT_EQ(json::write(canvas_document_to_value(*doc)),
            R"({"v":"marlix-canvas.v0","id":"c1","title":"t","nodes":[{"id":"n","kind":"text","params":{"a":2,"b":1},)"
            R"("position":{"x":1.0,"y":2.0}}],"edges":[],"assets":[],"variables":[],"updated_at":"u"})");
}

// Covers the four JSON white space characters on both sides; anything else behind the document is
// a trailing-characters fault.
TEST(CanvasFormat, WhiteSpaceAroundTheDocumentIsAccepted) {
  EXPECT_TRUE(parse_canvas_document(" \t\r\n" + minimal_with("") + " \r\n\t ").has_value());
}

}  // namespace
}  // namespace marlix::canvas
