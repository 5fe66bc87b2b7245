// How the node run's argument `input` is read, with the texts the page sees.
#include <gtest/gtest.h>

#include "canvas/run_input.hpp"
#include "commands/args.hpp"
#include "json/reader.hpp"

namespace marlix::canvas {
namespace {

// Checks how the argument of a node run is decoded from JSON and which texts a refusal gives.
// read_input wraps a test's JSON as the member input and takes it as a CanvasRunInput under the
// command name canvas_run_node, so the errors carry the prefix that the refusal test expects.
// Objects are read by key and arrays by position.
Result<CanvasRunInput> read_input(const std::string& input_json) {
  const auto args = json::parse_value(R"({"input":)" + input_json + "}");
  EXPECT_TRUE(args.has_value()) << input_json;
  return commands::take(commands::arg::Record<CanvasRunInput>{"input"}, commands::Payload::of(*args),
                        "canvas_run_node");
}

// The seven required members without braces, so a test can open the object and append further
// members after them; promptOverride is left out.
constexpr const char* kAll = R"("canvasId":"c","nodeId":"n","backend":"xais","model":"m","aspectRatio":"1:1",)"
                             R"("cloudServer":"http://s","token":"t")";

TEST(CanvasRunInput, ReadsObjectsAndArraysInFieldOrder) {
  auto r = read_input(std::string("{") + kAll + R"(,"extra":[1,{"x":null}]})");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->canvas_id, "c");
  EXPECT_EQ(r->token, "t");
  EXPECT_FALSE(r->prompt_override.has_value());

  r = read_input(std::string("{") + kAll + R"(,"promptOverride":"  a b  "})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r->prompt_override, "  a b  ");
  r = read_input(std::string("{") + kAll + R"(,"promptOverride":null})");
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->prompt_override.has_value());

  // An array gives the fields by position, promptOverride last; null there reads as absent.
  r = read_input(R"(["c","n","b","m","r","s","t",null])");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->node_id, "n");
  EXPECT_EQ(r->aspect_ratio, "r");
  r = read_input(R"({"canvasId":"","nodeId":"","backend":"","model":"","aspectRatio":"","cloudServer":"","token":""})");
  EXPECT_TRUE(r.has_value()) << "empty texts are read; the run checks them";
}

TEST(CanvasRunInput, RefusesWithTheReadersTexts) {
  const std::string prefix = "invalid args `input` for command `canvas_run_node`: ";
  struct Case {
    std::string input;
    std::string reason;
  };
  // The first case also lacks token, but nodeId comes earlier and is named; in the second the
  // wrong type is reported before any missing field. An array needs all eight places, the optional
  // last one included.
  const Case cases[] = {
      {R"({"canvasId":"c","backend":"b","model":"m","aspectRatio":"r","cloudServer":"s"})", "missing field `nodeId`"},
      {R"({"backend":5,"nodeId":"n"})", "invalid type: integer `5`, expected a string"},
      {std::string("{") + kAll + R"(,"promptOverride":3})", "invalid type: integer `3`, expected a string"},
      {R"({"canvasId":null})", "invalid type: null, expected a string"},
      {R"(["c","n","b","m","r","s","t"])", "invalid length 7, expected struct CanvasRunInput with 8 elements"},
      {R"(["c","n","b","m","r","s","t",null,"x"])", "invalid length 9, expected fewer elements in array"},
      {R"("text")", "invalid type: string \"text\", expected struct CanvasRunInput"},
  };
  for (const auto& c : cases) {
    const auto r = read_input(c.input);
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_EQ(r.error(), prefix + c.reason) << c.input;
  }
}

}  // namespace
}  // namespace marlix::canvas
