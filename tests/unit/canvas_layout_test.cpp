// Documents as record texts: written from them byte for byte as the writer writes the whole, and the page's text
// read with known records taken unread exactly as the full reader reads it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "canvas/document.hpp"
#include "canvas/document_text.hpp"
#include "canvas/layout.hpp"
#include "canvas/layout_reader.hpp"
#include "json/writer.hpp"

namespace marlix::canvas {
namespace {

std::string layout_test_joined(const std::vector<std::string_view>& pieces) {
  std::string out;
  for (const auto p : pieces) out += p;
  return out;
}

std::string layout_test_pretty(const CanvasLayout& layout) {
  DocumentFrame frame;
  return layout_test_joined(pretty_pieces(layout, frame));
}

CanvasDocument layout_test_read(const std::string& text) {
  auto doc = read_canvas_document(text);
  EXPECT_TRUE(doc.has_value()) << doc.error();
  return doc ? *doc : CanvasDocument{};
}

std::string layout_test_node(const std::string& id, const std::string& params,
                             const std::string& rest = R"("x":0,"y":0)") {
  return R"({"id":")" + id + R"(","kind":"text","params":)" + params + R"(,"position":{)" + rest + "}}";
}

std::string layout_test_document(const std::vector<std::string>& nodes, const std::string& edges = "",
                                 const std::string& more = "") {
  std::string out = R"({"v":"marlix-canvas.v0","id":"c1","title":"t","nodes":[)";
  for (std::size_t i = 0; i < nodes.size(); ++i) out += (i ? "," : "") + nodes[i];
  return out + R"(],"edges":[)" + edges + "]" + more + "}";
}

TEST(CanvasLayout, ADocumentWrittenFromItsRecordsTextsIsTheWritersText) {
  const std::vector<std::string> texts = {
      layout_test_document({}),
      layout_test_document(
          {layout_test_node("a", R"({"z":[1,2.5,{"b":null,"a":"é \"q\" \n"}],"y":{}})", R"("x":-0.0,"y":1e21)")}),
      layout_test_document(
          {layout_test_node("a", "{}", R"("x":1.5,"y":2},"size":{"width":240,"height":160)"),
           R"({"id":"b","kind":"text_to_image","params":{"prompt":"生成"},"position":{"x":3,"y":4}})"},
          R"({"id":"e","from":{"node":"a","port":"text"},"to":{"node":"b","port":"prompt"}})",
          R"(,"assets":[{"id":"s","kind":"image","src":"/x.png"}],"variables":[{"name":"v","default":{"k":2.0}},)"
          R"({"name":"w"}],"created_at":"c","updated_at":"u")"),
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    const CanvasDocument doc = layout_test_read(text);
    const std::string whole = write_canvas_document_text(doc, true);
    const CanvasLayout layout = layout_of(doc);
    EXPECT_EQ(layout_test_pretty(layout), whole);
    EXPECT_EQ(compact_text(layout), json::write(canvas_document_to_value(doc)));
    std::string compacted;
    append_compact_canvas_text(compacted, whole);
    EXPECT_EQ(compacted, write_canvas_document_text(doc, false));

    // The file this store wrote, taken apart without reading the records: the same texts, facts and document.
    const auto from_file = read_store_layout(std::make_shared<const std::string>(whole));
    ASSERT_TRUE(from_file.has_value());
    EXPECT_EQ(layout_test_pretty(*from_file), whole);
    EXPECT_EQ(compact_text(*from_file), compact_text(layout));
    ASSERT_EQ(from_file->nodes->records.size(), doc.nodes.size());
    for (std::size_t i = 0; i < doc.nodes.size(); ++i) {
      const NodeFacts& f = *from_file->nodes->records[i].facts;
      EXPECT_EQ(f.id, doc.nodes[i].id);
      EXPECT_EQ(f.position.x, doc.nodes[i].position.x);
      EXPECT_EQ(f.size.has_value(), doc.nodes[i].size.has_value());
    }
    const auto back = document_of(*from_file);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(write_canvas_document_text(*back, true), whole);
  }
}

TEST(CanvasLayout, ThePagesTextReadsAsTheFullReaderReadsItWithTheKnownRecordsTakenUnread) {
  const std::string a =
      layout_test_node("a", R"({"n":15,"s":"é"})", R"("x":1.5,"y":2},"size":{"width":240,"height":160)");
  const std::string b = layout_test_node("b", R"({"f":0.5})");
  const std::string c = layout_test_node("c", "{}");
  const std::string edge = R"({"id":"e","from":{"node":"a","port":"text"},"to":{"node":"c","port":"text"}})";
  const std::string base = layout_test_document({a, b, c}, edge);
  // Known as the page's text read before (compared byte for byte), and as the store's file (compared as tokens,
  // coordinates by value).
  const auto page_known = read_page_layout(base, nullptr);
  const auto file_known =
      read_store_layout(std::make_shared<const std::string>(write_canvas_document_text(layout_test_read(base), true)));
  ASSERT_TRUE(page_known && file_known);

  struct Case {
    std::string text;
    int shared_page;  // records taken from the page's known text (nodes and edges), -1: not read here
    int shared_file;  // the same against the file
  };
  const std::vector<Case> cases = {
      {base, 4, 4},
      {R"({"v":"marlix-canvas.v0","id":"c1","title":"other","nodes":[)" + a + "," + b + "," + c + R"(],"edges":[)" +
           edge + "]}",
       4, 4},
      {layout_test_document({a, layout_test_node("b", R"({"f":0.25})"), c}, edge), 3, 3},
      {layout_test_document({layout_test_node("z", "{}"), a, b, c}, edge), 4, 4},
      {layout_test_document({a, c}, edge), 3, 3},
      {layout_test_document({c, b, a}, edge), 2, 2},
      // The file's 240.0 and 1.5 as the page writes them back, or as the file has them.
      {layout_test_document(
           {layout_test_node("a", R"({"n":15,"s":"é"})", R"("x":1.5,"y":2.0},"size":{"width":240.0,"height":160)"), b,
            c},
           edge),
       3, 4},
      {layout_test_document(
           {layout_test_node("a", R"({"n":15,"s":"é"})", R"("x":15e-1,"y":2},"size":{"width":2.4e2,"height":160)"), b,
            c},
           edge),
       3, 4},
      // Another value, however close, or another number kind in params: read anew.
      {layout_test_document({a, b, layout_test_node("c", "{}", R"("x":-0.0,"y":0)")}, edge), 3, 3},
      {layout_test_document({a, b, layout_test_node("c", "{}", R"("x":-0,"y":0)")}, edge), 3, 4},
      {layout_test_document(
           {layout_test_node("a", R"({"n":15.0,"s":"é"})", R"("x":1.5,"y":2},"size":{"width":240,"height":160)"), b, c},
           edge),
       3, 3},
      // Other forms of the same text: white space, an escape, the keys in another order.
      {layout_test_document(
           {" { \"id\" : \"b\" , \"kind\":\"text\",\"params\":{\"f\":0.5},\"position\":{\"x\":0,\"y\":0} } ", a, c},
           edge),
       3, 3},
      {layout_test_document(
           {layout_test_node("a", R"({"n":15,"s":"\u00e9"})", R"("x":1.5,"y":2},"size":{"width":240,"height":160)"), b,
            c},
           edge),
       3, 3},
      {layout_test_document({R"({"kind":"text","id":"c","params":{},"position":{"x":0,"y":0}})", a, b}, edge), 3, 3},
      // Not documents, or not taken here: the full reader gives the fault or reads what the direct one leaves.
      {layout_test_document({a + " x", b, c}, edge), -1, -1},
      {layout_test_document(
           {layout_test_node("a", R"({"n":1 5,"s":"é"})", R"("x":1.5,"y":2},"size":{"width":240,"height":160)"), b, c},
           edge),
       -1, -1},
      {layout_test_document({a, b, c}, edge) + "x", -1, -1},
      {layout_test_document({a, b, layout_test_node("c", "{}", R"("x":0,"y":0,"z":1)")}, edge), -1, -1},
      {layout_test_document({a, b, c}, edge).substr(0, base.size() - 20), -1, -1},
  };
  for (const auto& c_ : cases) {
    SCOPED_TRACE(c_.text);
    const auto full = read_canvas_document(c_.text);
    for (const auto& [known, shared] :
         {std::pair{&*page_known, c_.shared_page}, std::pair{&*file_known, c_.shared_file}}) {
      const auto layout = read_page_layout(c_.text, known);
      ASSERT_EQ(layout.has_value(), shared >= 0);
      if (!layout) continue;
      ASSERT_TRUE(full.has_value()) << full.error();
      EXPECT_EQ(layout_test_pretty(*layout), write_canvas_document_text(*full, true));
      EXPECT_EQ(compact_text(*layout), write_canvas_document_text(*full, false));
      int met = 0;
      for (const auto& n : layout->nodes->records) {
        for (const auto& k : known->nodes->records) met += n.facts == k.facts;
      }
      for (const auto& e : layout->edges->records) {
        for (const auto& k : known->edges->records) met += e.facts == k.facts;
      }
      EXPECT_EQ(met, shared);
      const auto back = document_of(*layout);
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(write_canvas_document_text(*back, true), write_canvas_document_text(*full, true));
    }
  }
}

TEST(CanvasLayout, AListMetAgainWholeIsTheKnownListAndRecordsMetInOrderKeepItsTexts) {
  const std::string a =
      layout_test_node("a", R"({"n":15,"s":"é"})", R"("x":1.5,"y":2},"size":{"width":240,"height":160)");
  const std::string b = layout_test_node("b", R"({"f":0.5})");
  const std::string c = layout_test_node("c", "{}");
  const std::string edge = R"({"id":"e","from":{"node":"a","port":"text"},"to":{"node":"c","port":"text"}})";
  const std::string variable = R"(,"variables":[{"name":"v","default":1}])";
  const std::string base = layout_test_document({a, b, c}, edge, variable);
  const auto page_known = read_page_layout(base, nullptr);
  const auto file_known =
      read_store_layout(std::make_shared<const std::string>(write_canvas_document_text(layout_test_read(base), true)));
  ASSERT_TRUE(page_known && file_known);

  enum Taken { Whole, TextsKept, OwnTexts };
  struct Case {
    std::string text;
    Taken nodes_from_page, edges_from_page, nodes_from_file, edges_from_file;
  };
  const std::vector<Case> cases = {
      // Another variable: both lists as they were.
      {layout_test_document({a, b, c}, edge, R"(,"variables":[{"name":"v","default":2}])"), Whole, Whole, TextsKept,
       TextsKept},
      // A node dragged: the edges as they were, the nodes read again around it.
      {layout_test_document({a, layout_test_node("b", R"({"f":0.5})", R"("x":5,"y":0)"), c}, edge, variable), OwnTexts,
       Whole, OwnTexts, TextsKept},
      // White space between the records: every record met again, the list's text not.
      {layout_test_document({a, " " + b, c}, edge, variable), TextsKept, Whole, TextsKept, TextsKept},
      // A record fewer: its texts are not the known list's.
      {layout_test_document({a, b}, edge, variable), OwnTexts, Whole, OwnTexts, TextsKept},
  };
  for (const auto& c_ : cases) {
    SCOPED_TRACE(c_.text);
    const auto full = read_canvas_document(c_.text);
    ASSERT_TRUE(full.has_value()) << full.error();
    const auto taken = [](const auto& list, const auto& known) {
      if (list == known) return Whole;
      return list->pretty.data() == known->pretty.data() && list->compact.data() == known->compact.data() ? TextsKept
                                                                                                          : OwnTexts;
    };
    for (const auto& [known, nodes, edges] : {std::tuple{&*page_known, c_.nodes_from_page, c_.edges_from_page},
                                              std::tuple{&*file_known, c_.nodes_from_file, c_.edges_from_file}}) {
      // Read from a copy of the text, gone by the time it is read again below.
      const auto layout = read_page_layout(std::string(c_.text), known);
      ASSERT_TRUE(layout.has_value());
      EXPECT_EQ(taken(layout->nodes, known->nodes), nodes);
      EXPECT_EQ(taken(layout->edges, known->edges), edges);
      EXPECT_EQ(layout_test_pretty(*layout), write_canvas_document_text(*full, true));
      EXPECT_EQ(compact_text(*layout), write_canvas_document_text(*full, false));
      // Read again against itself: taken whole.
      const auto again = read_page_layout(c_.text, &*layout);
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(again->nodes, layout->nodes);
      EXPECT_EQ(again->edges, layout->edges);
      EXPECT_EQ(layout_test_pretty(*again), write_canvas_document_text(*full, true));
    }
  }
}

}  // namespace
}  // namespace marlix::canvas
