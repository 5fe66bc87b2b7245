// The direct reader and writer of canvas documents against the general JSON reader and writer they stand in for.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "canvas/document.hpp"
#include "canvas/document_text.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"

namespace marlix::canvas {
namespace {

// `rest` is spliced in behind `edges`, so it must bring its own leading comma; empty `nodes` still
// gives a valid document.
std::string with_nodes(const std::string& nodes, const std::string& rest = "") {
  return R"({"v":"marlix-canvas.v0","id":"c1","title":"t","nodes":[)" + nodes + R"(],"edges":[])" + rest + "}";
}

// The comma behind `kind` is already written, so `members` must not be empty. `id` is set too,
// which is how `"id":"again"` becomes a repeated key.
std::string node_with(const std::string& members) {
  return with_nodes(R"({"id":"n1","kind":"text",)" + members + "}");
}

// The general route, which the direct one must match byte for byte.
std::string general_text(const CanvasDocument& doc, bool pretty) {
  const json::Value v = canvas_document_to_value(doc);
  return pretty ? json::write_pretty(v) : json::write(v);
}

// Folds a result into one text so that two readers compare in a single check: a document by its
// pretty written form, a failure by its message. The prefixes keep the two from matching each
// other.
std::string outcome(const Result<CanvasDocument>& r) {
  return r ? "ok " + general_text(*r, true) : "fault " + r.error();
}

TEST(CanvasDocumentText, TheDirectReaderGivesWhatTheFullReaderGivesOrLeavesTheTextToIt) {
  struct Case {
    std::string text;
    bool direct;  // whether the direct reader takes it
  };
  // `direct` marks where the shortcut gives up, not what is valid. 123456789012345678 is taken,
  // while 12345678901234567890 and -9223372036854775808 are left; `position` may have its members
  // in either order, but a missing one sends the whole text on.
  const std::vector<Case> cases = {
      // Taken: the shapes the page and this store write, white space, escapes, number forms.
      {with_nodes(R"({"id":"n1","kind":"text","params":{"text":"一段 \"q\" \\ \/ \b\f\n\r\t \u00e9\u4e2D"},)"
                  R"("position":{"x":1.5,"y":-20.25},"size":{"width":240,"height":160}})",
                  R"(,"assets":[{"id":"a","kind":"image","src":"/x.png"}],"created_at":"c","updated_at":"u")"),
       true},
      {" \n{\n  \"v\": \"marlix-canvas.v0\",\r\n\t\"id\": \"c1\", \"title\": \"\", \"nodes\": [ ], \"edges\": [] } \n",
       true},
      {node_with(R"("params":{"z":[1,-0,0.1,-2.5E-3,1e21,123456789012345678,{"b":null,"a":[true,false]}],")"
                 R"(y":{},"x":[]},"position":{"x":-0,"y":-0.0},"size":null)"),
       true},
      {with_nodes("", R"(,"variables":[{"name":"a","default":null},{"name":"b","default":{"k":2.0}},{"name":"c"}])"),
       true},
      {node_with(R"("position":{"y":1e2,"x":5E-1})"), true},
      // Left to the full reader, which takes some of them and refuses others with its own text.
      {node_with(R"("position":{"x":0,"y":0},"extra":1)"), false},
      {node_with(R"("position":{"x":0,"y":0},"id":"again")"), false},
      {node_with(R"("params":{"a":1,"a":2},"position":{"x":0,"y":0})"), false},
      {node_with(R"("position":[1,2])"), false},
      {node_with(R"("params":{"big":12345678901234567890},"position":{"x":0,"y":0})"), false},
      {node_with(R"("params":{"big":-9223372036854775808},"position":{"x":0,"y":0})"), false},
      {node_with(R"("params":{"e":"\ud83d\ude00"},"position":{"x":0,"y":0})"), false},
      {node_with(R"("params":{"\u0061":1},"position":{"x":0,"y":0})"), false},
      {node_with(R"("position":{"x":1e999,"y":0})"), false},
      {node_with(R"("position":{"x":0})"), false},
      {node_with(R"("params":null,"position":{"x":0,"y":0})"), false},
      {node_with(R"("params":{"a":01},"position":{"x":0,"y":0})"), false},
      {node_with("\"params\":{\"a\":\"\x01\"},\"position\":{\"x\":0,\"y\":0}"), false},
      {node_with("\"params\":{\"a\":\"\xff\"},\"position\":{\"x\":0,\"y\":0}"), false},
      {node_with(R"("params":)" + std::string(100, '[') + std::string(100, ']') + R"(,"position":{"x":0,"y":0})"),
       false},
      {with_nodes("") + " x", false},
      {with_nodes("").substr(1), false},
      {"[]", false},
      {"not json", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_canvas_document_directly(c.text).has_value(), c.direct);
    // Checked for both kinds of case: whether or not the direct reader takes the text, the caller
    // must get the same document or the same message.
    EXPECT_EQ(outcome(read_canvas_document(c.text)), outcome(json::read_whole<CanvasDocument>(c.text)));
  }
}

TEST(CanvasDocumentText, TheDirectWriterWritesWhatTheJsonWriterWrites) {
  CanvasDocument doc;
  doc.v = "marlix-canvas.v0";
  doc.id = "c\"1";
  doc.title = "标题\n\x01";
  doc.created_at = "2026-01-01T00:00:00Z";
  // Values that are hard to format alike: negative zero, large and small exponents, 0.1 + 0.2
  // which needs 17 digits (0.30000000000000004), the smallest subnormal 5e-324, and NaN and
  // infinity, for which JSON has no number.
  const double doubles[] = {0.0,
                            -0.0,
                            1.0,
                            -240.0,
                            1e15,
                            1e16,
                            123456.789,
                            0.1 + 0.2,
                            1e-5,
                            1e-7,
                            -1.5e300,
                            5e-324,
                            std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::infinity()};
  for (std::size_t i = 0; i < std::size(doubles); ++i) {
    CanvasNode n;
    n.id = "n" + std::to_string(i);
    n.kind = "text";
    // The shift by 3 pairs unlike values: node 0 gets 0.0 and -240.0, and node 13 wraps to index
    // 2, pairing infinity with 1.0. Each double is so tried as x and as y.
    n.position = {doubles[i], doubles[(i + 3) % std::size(doubles)]};
    if (i % 2 == 0) n.size = CanvasSize{doubles[i], 1};
    // Keys go in as z, a, m, so a match needs the direct writer to order them as the general one
    // does.
    n.params = json::Value::object();
    n.params["z"] = doubles[i];
    n.params["a"] = json::Value::array(
        {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max(), nullptr, "\xff"});
    n.params["m"] = json::Value{{"y", json::Value::object()}, {"b", json::Value::array()}};
    doc.nodes.push_back(n);
  }
  // The reader refuses `params` that are not a map, but a document built in memory can hold them,
  // and both writers must still agree.
  CanvasNode not_a_map;
  not_a_map.id = "odd";
  not_a_map.params = json::Value::array({1});
  doc.nodes.push_back(not_a_map);
  doc.edges.push_back({"e1", {"n0", "out"}, {"n1", "in"}});
  doc.assets.push_back({"a1", "image", "/p"});
  doc.variables.push_back({"v1", json::Value{{"b", 1}, {"a", 2}}});
  // A default that is present but null, as against `v3`, which has none.
  doc.variables.push_back({"v2", json::Value()});
  doc.variables.push_back({"v3", std::nullopt});
  for (const bool pretty : {true, false}) {
    EXPECT_EQ(write_canvas_document_text(doc, pretty), general_text(doc, pretty)) << pretty;
  }
  const CanvasDocument empty;
  EXPECT_EQ(write_canvas_document_text(empty, true), general_text(empty, true));
}

}  // namespace
}  // namespace marlix::canvas
