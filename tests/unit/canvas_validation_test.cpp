/*
 * Builds small canvas documents from compact strings, runs them through the validator, and
 * compares the exact message of the first fault found, or "ok". Many cases carry two faults at
 * once, so the expected message also fixes the order of the checks: document fields, then nodes,
 * then edges, then cycles. The cycle search and the port lookup are also called directly, since
 * their results can be checked without a document. The last test shows that parsing and
 * serializing apply the same validation and pass its message on. Changing a message or the order
 * of two checks breaks these tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "canvas/ports.hpp"
#include "canvas/validation.hpp"

namespace marlix::canvas {
namespace {

// A document from its nodes and edges written compactly: nodes as "id:kind", edges as "id:from.port>to.port".
CanvasDocument compact_doc(const std::vector<std::string>& nodes, const std::vector<std::string>& edges) {
  // Position and size are left at their defaults, which must themselves be valid, or the cases
  // expecting "ok" would fail. The specs need their separators, because nothing here reports a
  // missing one: a node written without a colon would get its whole text as both id and kind.
  CanvasDocument doc;
  doc.v = std::string(kCanvasFormatTag);
  doc.id = "c1";
  for (const auto& n : nodes) {
    const auto colon = n.find(':');
    CanvasNode node;
    node.id = n.substr(0, colon);
    node.kind = n.substr(colon + 1);
    doc.nodes.push_back(node);
  }
  for (const auto& e : edges) {
    const auto colon = e.find(':');
    // For "a:img.image>inp.mask" the colon is at 1 and the arrow at 11, so the start is the 9
    // characters "img.image" and the end is everything after the arrow.
    const auto arrow = e.find('>');
    const auto endpoint = [](const std::string& s) {
      // The last dot splits node from port, so a node id may hold dots but a port name may not.
      // Spaces are kept, which lets a case name the node " t".
      const auto dot = s.rfind('.');
      return CanvasEndpoint{s.substr(0, dot), s.substr(dot + 1)};
    };
    doc.edges.push_back(
        {e.substr(0, colon), endpoint(e.substr(colon + 1, arrow - colon - 1)), endpoint(e.substr(arrow + 1))});
  }
  return doc;
}

// Turns success into the plain word "ok", so that one string comparison serves both valid and
// faulty cases and a failed test prints the message that came instead.
std::string message_of(const CanvasDocument& doc) {
  const auto st = validate_canvas_document(doc);
  return st ? std::string("ok") : st.error();
}

// Kind is checked before duplication: the second node of "a:text", "a:bogus" is reported as
// unknown, not as repeated. Nodes are checked one after the other, so the fault of an earlier node
// wins. A blank id is refused even when made of tabs or an ideographic space, yet ids are compared
// untrimmed, so "a" and " a" are different nodes.
TEST(CanvasValidation, DocumentAndNodeChecksInTheirOrder) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // Each call starts from a new valid document with one text node, so a change made for one case
  // can't reach another and the fault seen comes from that change alone.
  const auto with = [](auto change) {
    CanvasDocument d = compact_doc({"a:text"}, {});
    change(d);
    return d;
  };
  struct Case {
    const char* what;
    CanvasDocument doc;
    std::string message;
  } cases[] = {
      {"empty document", compact_doc({}, {}), "ok"},
      {"next version", with([](auto& d) { d.v = "marlix-canvas.v1"; }),
       "不支持的画布文档版本: marlix-canvas.v1（当前支持 marlix-canvas.v0）"},
      {"tag and a space", with([](auto& d) { d.v = "marlix-canvas.v0 "; }),
       "不支持的画布文档版本: marlix-canvas.v0 （当前支持 marlix-canvas.v0）"},
      {"version before id", with([](auto& d) {
         // Both fields are faulty here, and the version message shows that the id is looked at
         // later.
         d.v = "";
         d.id = "";
       }),
       "不支持的画布文档版本: （当前支持 marlix-canvas.v0）"},
      {"three spaces", with([](auto& d) { d.id = "   "; }), "画布文档 id 不能为空"},
      {"ideographic space", with([](auto& d) { d.id = "\u3000"; }), "画布文档 id 不能为空"},
      {"negative place, no size", with([](auto& d) {
         d.nodes[0].position = {-1e9, -0.0};
       }),
       "ok"},
      {"x not a number", with([](auto& d) { d.nodes[0].position.x = kNaN; }), "节点位置无效"},
      {"y infinite", with([](auto& d) { d.nodes[0].position.y = -kInf; }), "节点位置无效"},
      {"width 0", with([](auto& d) {
         d.nodes[0].size = CanvasSize{0, 10};
       }),
       "节点尺寸无效"},
      {"width -0", with([](auto& d) {
         // Negative zero compares equal to 0, so a check that only refused sizes below 0 would let
         // it pass.
         d.nodes[0].size = CanvasSize{-0.0, 10};
       }),
       "节点尺寸无效"},
      {"height negative", with([](auto& d) {
         d.nodes[0].size = CanvasSize{10, -1};
       }),
       "节点尺寸无效"},
      {"height infinite", with([](auto& d) {
         d.nodes[0].size = CanvasSize{10, kInf};
       }),
       "节点尺寸无效"},
      {"width not a number", with([](auto& d) {
         // Comparisons such as NaN <= 0 are false, so a check written only as a refusal of small
         // values would accept this width.
         d.nodes[0].size = CanvasSize{kNaN, 10};
       }),
       "节点尺寸无效"},
      {"tiny positive size", with([](auto& d) {
         // 5e-324 is the smallest positive double and 1e308 is still finite: a size only has to be
         // above zero and finite, with no narrower range.
         d.nodes[0].size = CanvasSize{5e-324, 1e308};
       }),
       "ok"},
      {"position before size", with([](auto& d) {
         d.nodes[0].position.x = kNaN;
         // A default-made CanvasSize is itself refused, as the next case shows, so this document
         // really has two faults and the position must be reported first.
         d.nodes[0].size = CanvasSize{};
       }),
       "节点位置无效"},
      {"size before id", with([](auto& d) {
         d.nodes[0].id = "";
         d.nodes[0].size = CanvasSize{};
       }),
       "节点尺寸无效"},
      {"blank id and unknown kind", compact_doc({" \t\n:Nope"}, {}), "节点 id 不能为空"},
      {"capital kind", compact_doc({"a:Text"}, {}), "未知节点类型: Text"},
      {"duplicate id", compact_doc({"a:text", "b:text", "a:result"}, {}), "节点 id 重复: a"},
      {"duplicate with unknown kind", compact_doc({"a:text", "a:bogus"}, {}), "未知节点类型: bogus"},
      {"earlier node's fault first", compact_doc({"a:bogus", "a:text"}, {}), "未知节点类型: bogus"},
      {"ids compared with their spaces", compact_doc({"a:text", " a:text", "a :text"}, {}), "ok"},
      {"all nine kinds",
       compact_doc({"1:text", "2:image_input", "3:mask_input", "4:text_to_image", "5:image_to_image", "6:inpaint",
                    "7:official_special", "8:video_generation", "9:result"},
                   {}),
       "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(c.doc), c.message) << c.what;
}

// Within an edge the start node is looked up before the end node, then the start port before the
// end port, and only then are the data types compared. Edges are taken in turn: in the last case
// edge b has a missing start and also feeds the occupied t2i.prompt, and the missing start is
// reported, ahead of the blank id of the edge after it.
TEST(CanvasValidation, EdgeChecksInTheirOrder) {
  // One valid node of each kind, shared by all cases, so that a fault can only come from the
  // edges.
  const std::vector<std::string> nodes{
      "t:text",      "img:image_input",      "m:mask_input",         "t2i:text_to_image", "i2i:image_to_image",
      "inp:inpaint", "off:official_special", "vid:video_generation", "r:result"};
  // A result node counts its inputs as one: after an edge into r.image, an edge into r.video is a
  // repeated input although the port differs. On other nodes each port is counted by itself. An
  // edge from a node to itself, such as img.image>img.image, fails on its port before any cycle is
  // reported.
  struct Case {
    const char* what;
    std::vector<std::string> edges;
    std::string message;
  } cases[] = {
      {"blank id", {" :t.text>t2i.prompt"}, "连线 id 不能为空"},
      {"duplicate id", {"e:t.text>t2i.prompt", "e:img.image>i2i.image"}, "连线 id 重复: e"},
      {"edge named like a node", {"t:t.text>t2i.prompt"}, "ok"},
      {"missing start", {"e:x.text>t2i.prompt"}, "连线 e 起点节点不存在: x"},
      {"both ends missing", {"e:x.text>y.prompt"}, "连线 e 起点节点不存在: x"},
      {"missing end", {"e:t.text>y.prompt"}, "连线 e 终点节点不存在: y"},
      {"node named with a space", {"e: t.text>t2i.prompt"}, "连线 e 起点节点不存在:  t"},
      {"out of a result", {"e:r.image>i2i.image"}, "连线 e 起点端口无效: r.image"},
      {"video node's image port", {"e:vid.image>r.image"}, "连线 e 起点端口无效: vid.image"},
      {"start port case", {"e:img.Image>i2i.image"}, "连线 e 起点端口无效: img.Image"},
      {"no image input on text_to_image", {"e:t.text>t2i.image"}, "连线 e 终点端口无效: t2i.image"},
      {"reference_5", {"e:img.image>inp.reference_5"}, "连线 e 终点端口无效: inp.reference_5"},
      {"reference_01", {"e:img.image>inp.reference_01"}, "连线 e 终点端口无效: inp.reference_01"},
      {"official_special references", {"e:img.image>off.reference_1"}, "连线 e 终点端口无效: off.reference_1"},
      {"into a text node", {"e:t.text>t.text"}, "连线 e 终点端口无效: t.text"},
      {"into an image_input", {"e:img.image>img.image"}, "连线 e 终点端口无效: img.image"},
      {"start port before end port", {"e:r.x>t.y"}, "连线 e 起点端口无效: r.x"},
      {"image into text", {"e:img.image>t2i.prompt"}, "连线 e 端口类型不匹配: image -> text"},
      {"video into image", {"e:vid.video>r.image"}, "连线 e 端口类型不匹配: video -> image"},
      {"image into mask", {"e:img.image>inp.mask"}, "连线 e 端口类型不匹配: image -> mask"},
      {"mask into image", {"e:m.mask>i2i.image"}, "连线 e 端口类型不匹配: mask -> image"},
      {"video into result", {"e:vid.video>r.video"}, "ok"},
      {"every input of inpaint",
       {"a:img.image>inp.image", "b:m.mask>inp.mask", "c:t.text>inp.prompt", "d:img.image>inp.reference_1",
        "e:img.image>inp.reference_2", "f:img.image>inp.reference_3", "g:img.image>inp.reference_4"},
       "ok"},
      {"result takes one edge", {"a:i2i.image>r.image", "b:vid.video>r.video"}, "输入端口被重复连线: r.video"},
      {"same reference twice",
       {"a:img.image>t2i.reference_2", "b:i2i.image>t2i.reference_2"},
       "输入端口被重复连线: t2i.reference_2"},
      {"one output, many inputs",
       {"a:img.image>i2i.image", "b:img.image>inp.image", "c:img.image>off.image", "d:img.image>vid.image",
        "e:img.image>r.image", "f:img.image>t2i.reference_1", "g:img.image>i2i.reference_1"},
       "ok"},
      {"fault of the first bad edge",
       {"a:t.text>t2i.prompt", "b:x.text>t2i.prompt", " :t.text>t2i.prompt"},
       "连线 b 起点节点不存在: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(compact_doc(nodes, c.edges)), c.message) << c.what;
}

// Only inputs are limited to one edge; an output may feed any number of nodes.
TEST(CanvasValidation, OneOutputFeedsTenNodes) {
  std::vector<std::string> nodes{"src:image_input"};
  std::vector<std::string> edges;
  for (int i = 0; i < 10; ++i) {
    nodes.push_back("n" + std::to_string(i) + ":image_to_image");
    edges.push_back("e" + std::to_string(i) + ":src.image>n" + std::to_string(i) + ".image");
  }
  EXPECT_EQ(message_of(compact_doc(nodes, edges)), "ok");
}

// The node named is the first in document order from which a cycle can be reached, and need not
// lie on it. With A to B, B to C and C to B, A is named. Edge order plays no part: where the first
// edge starts at C, the message still names B, which stands earlier in the node list.
TEST(CanvasValidation, CycleMessageNamesTheFirstNodeThatReachesACycle) {
  struct Case {
    const char* what;
    // Edges here must pass the port checks, so a second edge into a node uses reference_1 instead
    // of the image port already taken.
    std::vector<std::string> nodes, edges;
    std::string message;
  } cases[] = {
      {"self loop", {"a:image_input", "x:image_to_image"}, {"e:x.image>x.image"}, "画布连线存在环（以节点 x 为起点）"},
      {"earlier node reaches the loop",
       {"a:image_to_image", "x:image_to_image"},
       {"e1:x.image>x.image", "e2:a.image>x.reference_1"},
       "画布连线存在环（以节点 a 为起点）"},
      {"A to B, B to C, C to B",
       {"A:image_to_image", "B:image_to_image", "C:image_to_image"},
       {"e1:A.image>B.image", "e2:B.image>C.image", "e3:C.image>B.reference_1"},
       "画布连线存在环（以节点 A 为起点）"},
      {"later node of the document on the cycle",
       {"A:image_input", "B:image_to_image", "C:image_to_image"},
       {"e1:C.image>B.image", "e2:B.image>C.image"},
       "画布连线存在环（以节点 B 为起点）"},
      {"diamond is no cycle",
       {"s:image_input", "l:image_to_image", "r:image_to_image", "j:inpaint"},
       {"a:s.image>l.image", "b:s.image>r.image", "c:l.image>j.image", "d:r.image>j.reference_1"},
       "ok"},
  };
  // In the diamond, j is reached through both l and r. Meeting a node again is a cycle only if it
  // is still on the path being followed, so this must stay "ok".
  for (const auto& c : cases) EXPECT_EQ(message_of(compact_doc(c.nodes, c.edges)), c.message) << c.what;
}

TEST(CanvasValidation, CycleSearchCopesWithAChainAsLongAsTheNodeList) {
  // A search that recursed would need 300,000 frames here, far beyond a thread's stack.
  const std::size_t n = 300'000;
  // Entry i lists the indices of the nodes that node i feeds; an empty list ends a path.
  std::vector<std::vector<std::size_t>> successors(n);
  for (std::size_t i = 0; i + 1 < n; ++i) successors[i].push_back(i + 1);
  EXPECT_EQ(check_canvas_cycles(successors), std::nullopt);
  // The last node, 299,999, now leads back to 150,000, so only the second half forms the cycle.
  // The answer is still 0, as the chain from node 0 runs into it.
  successors[n - 1].push_back(n / 2);
  EXPECT_EQ(check_canvas_cycles(successors), std::optional<std::size_t>(0));

  // The same through a whole document: a chain of image_to_image nodes closed into a ring.
  std::vector<std::string> nodes, edges;
  const int count = 10'000;
  for (int i = 0; i < count; ++i) nodes.push_back("n" + std::to_string(i) + ":image_to_image");
  for (int i = 0; i + 1 < count; ++i) {
    edges.push_back("e" + std::to_string(i) + ":n" + std::to_string(i) + ".image>n" + std::to_string(i + 1) + ".image");
  }
  EXPECT_EQ(message_of(compact_doc(nodes, edges)), "ok");
  // The chain feeds n1 onwards, so n0.image is still free and this edge adds a cycle without also
  // repeating an input.
  edges.push_back("back:n" + std::to_string(count - 1) + ".image>n0.image");
  EXPECT_EQ(message_of(compact_doc(nodes, edges)), "画布连线存在环（以节点 n0 为起点）");
}

// The lookup takes no direction: text_to_image has an image port because it gives one out, while
// the edge checks refuse the same port as an end. An empty optional means that the kind has no
// such port, or that the kind is unknown. Names must match exactly, in case and in digits.
TEST(CanvasValidation, PortTable) {
  struct Case {
    const char* kind;
    const char* port;
    std::optional<std::string_view> data;
  } cases[] = {
      {"text", "text", "text"},
      {"image_input", "image", "image"},
      {"mask_input", "mask", "mask"},
      {"text_to_image", "image", "image"},
      {"text_to_image", "prompt", "text"},
      {"text_to_image", "reference_4", "image"},
      {"image_to_image", "image", "image"},
      {"inpaint", "mask", "mask"},
      {"inpaint", "reference_3", "image"},
      {"official_special", "image", "image"},
      {"official_special", "prompt", std::nullopt},
      {"video_generation", "video", "video"},
      {"video_generation", "image", "image"},
      {"video_generation", "prompt", "text"},
      {"result", "image", "image"},
      {"result", "video", "video"},
      {"result", "prompt", std::nullopt},
      {"text", "prompt", std::nullopt},
      {"mask_input", "image", std::nullopt},
      {"inpaint", "reference_5", std::nullopt},
      {"inpaint", "reference_01", std::nullopt},
      {"inpaint", "Mask", std::nullopt},
      {"Text", "text", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(canvas_port_kind(c.kind, c.port), c.data) << c.kind << "." << c.port;
}

TEST(CanvasValidation, CheckedEntryPointsRefuseFaultyDocuments) {
  // This text is well-formed and has the expected fields, so parsing gets past the JSON and fails
  // on the node kind.
  const auto readable_but_invalid =
      parse_canvas_document(R"({"v":"marlix-canvas.v0","id":"c1","title":"","nodes":[{"id":"n","kind":"Text",)"
                            R"("position":{"x":0,"y":0}}],"edges":[]})");
  EXPECT_EQ(readable_but_invalid.error(), "未知节点类型: Text");
  // Searching backwards from position 0 can only match at the start, so this compares the prefix
  // and leaves the rest of the reader's message open.
  EXPECT_EQ(parse_canvas_document("{").error().rfind("画布文档解析失败: EOF while parsing an object", 0), 0u);

  CanvasDocument doc = compact_doc({"a:text"}, {});
  // JSON has no form for infinity, so the document must be refused before it is written. Putting a
  // finite number back in the same document is then enough for it to succeed.
  doc.nodes[0].position.x = std::numeric_limits<double>::infinity();
  EXPECT_EQ(serialize_canvas_document(doc).error(), "节点位置无效");
  doc.nodes[0].position.x = 1;
  EXPECT_TRUE(serialize_canvas_document(doc).has_value());
}

}  // namespace
}  // namespace marlix::canvas
