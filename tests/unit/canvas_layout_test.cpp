// Documents as record texts: written from them byte for byte as the writer writes the whole, and the page's text
// read with known records taken unread exactly as the full reader reads it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "canvas/document.hpp"
#include "canvas/document_text.hpp"
#include "canvas/layout.hpp"
#include "canvas/layout_reader.hpp"
#include "json/writer.hpp"

namespace marlix::canvas {
namespace {

std::string joined(const std::vector<std::string_view>& pieces) {
  std::string out;
  for (const auto p : pieces) out += p;
  return out;
}

std::string pretty(const CanvasLayout& layout) {
  DocumentFrame frame;
  return joined(pretty_pieces(layout, frame));
}

CanvasDocument read(const std::string& text) {
  auto doc = read_canvas_document(text);
  EXPECT_TRUE(doc.has_value()) << doc.error();
  return doc ? *doc : CanvasDocument{};
}

std::string node(const std::string& id, const std::string& params, const std::string& rest = R"("x":0,"y":0)") {
  return R"({"id":")" + id + R"(","kind":"text","params":)" + params + R"(,"position":{)" + rest + "}}";
}

std::string document(const std::vector<std::string>& nodes, const std::string& edges = "",
                     const std::string& more = "") {
  std::string out = R"({"v":"marlix-canvas.v0","id":"c1","title":"t","nodes":[)";
  for (std::size_t i = 0; i < nodes.size(); ++i) out += (i ? "," : "") + nodes[i];
  return out + R"(],"edges":[)" + edges + "]" + more + "}";
}

TEST(CanvasLayout, ADocumentWrittenFromItsRecordsTextsIsTheWritersText) {
  const std::vector<std::string> texts = {
      document({}),
      document({node("a", R"({"z":[1,2.5,{"b":null,"a":"é \"q\" \n"}],"y":{}})", R"("x":-0.0,"y":1e21)")}),
      document({node("a", "{}", R"("x":1.5,"y":2},"size":{"width":240,"height":160)"),
                R"({"id":"b","kind":"text_to_image","params":{"prompt":"生成"},"position":{"x":3,"y":4}})"},
               R"({"id":"e","from":{"node":"a","port":"text"},"to":{"node":"b","port":"prompt"}})",
               R"(,"assets":[{"id":"s","kind":"image","src":"/x.png"}],"variables":[{"name":"v","default":{"k":2.0}},)"
               R"({"name":"w"}],"created_at":"c","updated_at":"u")"),
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    const CanvasDocument doc = read(text);
    const std::string whole = write_canvas_document_text(doc, true);
    const CanvasLayout layout = layout_of(doc);
    EXPECT_EQ(pretty(layout), whole);
    EXPECT_EQ(compact_text(layout), json::write(canvas_document_to_value(doc)));
    std::string compacted;
    append_compact_canvas_text(compacted, whole);
    EXPECT_EQ(compacted, write_canvas_document_text(doc, false));

    // The file this store wrote, taken apart without reading the records: the same texts, facts and document.
    const auto from_file = read_store_layout(std::make_shared<const std::string>(whole));
    ASSERT_TRUE(from_file.has_value());
    EXPECT_EQ(pretty(*from_file), whole);
    EXPECT_EQ(compact_text(*from_file), compact_text(layout));
    ASSERT_EQ(from_file->nodes.size(), doc.nodes.size());
    for (std::size_t i = 0; i < doc.nodes.size(); ++i) {
      const NodeFacts& f = from_file->nodes[i].stored->facts;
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
  const std::string a = node("a", R"({"n":15,"s":"é"})", R"("x":1.5,"y":2},"size":{"width":240,"height":160)");
  const std::string b = node("b", R"({"f":0.5})");
  const std::string c = node("c", "{}");
  const std::string edge = R"({"id":"e","from":{"node":"a","port":"text"},"to":{"node":"c","port":"text"}})";
  const std::string base = document({a, b, c}, edge);
  // Known as the page's text read before (compared byte for byte), and as the store's file (compared as tokens,
  // coordinates by value).
  const auto page_known = read_page_layout(std::make_shared<const std::string>(base), nullptr);
  const auto file_known =
      read_store_layout(std::make_shared<const std::string>(write_canvas_document_text(read(base), true)));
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
      {document({a, node("b", R"({"f":0.25})"), c}, edge), 3, 3},
      {document({node("z", "{}"), a, b, c}, edge), 4, 4},
      {document({a, c}, edge), 3, 3},
      {document({c, b, a}, edge), 2, 2},
      // The file's 240.0 and 1.5 as the page writes them back, or as the file has them.
      {document({node("a", R"({"n":15,"s":"é"})", R"("x":1.5,"y":2.0},"size":{"width":240.0,"height":160)"), b, c},
                edge),
       3, 4},
      {document({node("a", R"({"n":15,"s":"é"})", R"("x":15e-1,"y":2},"size":{"width":2.4e2,"height":160)"), b, c},
                edge),
       3, 4},
      // Another value, however close, or another number kind in params: read anew.
      {document({a, b, node("c", "{}", R"("x":-0.0,"y":0)")}, edge), 3, 3},
      {document({a, b, node("c", "{}", R"("x":-0,"y":0)")}, edge), 3, 4},
      {document({node("a", R"({"n":15.0,"s":"é"})", R"("x":1.5,"y":2},"size":{"width":240,"height":160)"), b, c}, edge),
       3, 3},
      // Other forms of the same text: white space, an escape, the keys in another order.
      {document(
           {" { \"id\" : \"b\" , \"kind\":\"text\",\"params\":{\"f\":0.5},\"position\":{\"x\":0,\"y\":0} } ", a, c},
           edge),
       3, 3},
      {document({node("a", R"({"n":15,"s":"\u00e9"})", R"("x":1.5,"y":2},"size":{"width":240,"height":160)"), b, c},
                edge),
       3, 3},
      {document({R"({"kind":"text","id":"c","params":{},"position":{"x":0,"y":0}})", a, b}, edge), 3, 3},
      // Not documents, or not taken here: the full reader gives the fault or reads what the direct one leaves.
      {document({a + " x", b, c}, edge), -1, -1},
      {document({node("a", R"({"n":1 5,"s":"é"})", R"("x":1.5,"y":2},"size":{"width":240,"height":160)"), b, c}, edge),
       -1, -1},
      {document({a, b, c}, edge) + "x", -1, -1},
      {document({a, b, node("c", "{}", R"("x":0,"y":0,"z":1)")}, edge), -1, -1},
      {document({a, b, c}, edge).substr(0, base.size() - 20), -1, -1},
  };
  for (const auto& c_ : cases) {
    SCOPED_TRACE(c_.text);
    const auto full = read_canvas_document(c_.text);
    for (const auto& [known, shared] :
         {std::pair{&*page_known, c_.shared_page}, std::pair{&*file_known, c_.shared_file}}) {
      const auto layout = read_page_layout(std::make_shared<const std::string>(c_.text), known);
      ASSERT_EQ(layout.has_value(), shared >= 0);
      if (!layout) continue;
      ASSERT_TRUE(full.has_value()) << full.error();
      EXPECT_EQ(pretty(*layout), write_canvas_document_text(*full, true));
      EXPECT_EQ(compact_text(*layout), write_canvas_document_text(*full, false));
      int met = 0;
      for (const auto& n : layout->nodes) {
        for (const auto& k : known->nodes) met += n.stored == k.stored;
      }
      for (const auto& e : layout->edges) {
        for (const auto& k : known->edges) met += e.stored == k.stored;
      }
      EXPECT_EQ(met, shared);
      const auto back = document_of(*layout);
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(write_canvas_document_text(*back, true), write_canvas_document_text(*full, true));
    }
  }
}

}  // namespace
}  // namespace marlix::canvas
