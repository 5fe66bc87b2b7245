// The canvas parser on arbitrary bytes: every input gives a document or a message, and a document it accepts is
// written, read back and written again to the same bytes. The direct reader and writer match the general JSON
// reader and writer on every input: whatever the direct reader takes, the full reader reads to the same record. And
// the save's reader, which takes known records and lists unread, reads every input it takes as the full reader does,
// in both forms; also with the input's own layout known, once nothing else holds the text that layout was read from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "canvas/document_text.hpp"
#include "canvas/layout.hpp"
#include "canvas/layout_reader.hpp"
#include "canvas/validation.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"

using namespace marlix;

namespace {

// The records a save knows: those of the seed document, as the page's text read before and as the store's file.
constexpr std::string_view kKnown =
    R"({"v":"marlix-canvas.v0","id":"c1","title":"t","nodes":[{"id":"a","kind":"text","params":{"n":15,"s":"é"},)"
    R"("position":{"x":1.5,"y":2},"size":{"width":240,"height":160}},{"id":"b","kind":"text","params":{},)"
    R"("position":{"x":0,"y":-3}}],"edges":[{"id":"e","from":{"node":"a","port":"text"},"to":{"node":"b",)"
    R"("port":"text"}}]})";

std::string pretty(const canvas::CanvasLayout& layout) {
  canvas::DocumentFrame frame;
  std::string out;
  for (const auto piece : canvas::pretty_pieces(layout, frame)) out += piece;
  return out;
}

void check_layout(const std::optional<canvas::CanvasLayout>& layout, const std::string& text) {
  if (!layout) return;
  const auto full = json::read_whole<canvas::CanvasDocument>(text);
  if (!full || pretty(*layout) != canvas::write_canvas_document_text(*full, true) ||
      canvas::compact_text(*layout) != canvas::write_canvas_document_text(*full, false)) {
    std::abort();
  }
}

void check_save_reader(const std::string& text) {
  static const auto page = canvas::read_page_layout(kKnown, nullptr);
  static const auto file = canvas::read_store_layout(std::make_shared<const std::string>(
      canvas::write_canvas_document_text(*canvas::read_canvas_document(kKnown), true)));
  if (!page || !file) std::abort();
  for (const canvas::CanvasLayout* known : {static_cast<const canvas::CanvasLayout*>(nullptr), &*page, &*file}) {
    check_layout(canvas::read_page_layout(text, known), text);
  }
  // Read from a copy that is gone by the next reading.
  const auto own = canvas::read_page_layout(std::string(text), nullptr);
  if (!own) return;
  const auto again = canvas::read_page_layout(text, &*own);
  check_layout(again, text);
  if (!again || again->nodes != own->nodes || again->edges != own->edges) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_save_reader(std::string(text));
  if (auto direct = canvas::read_canvas_document_directly(text)) {
    auto full = json::read_whole<canvas::CanvasDocument>(text);
    if (!full) std::abort();
    const auto general = json::write_pretty(canvas::canvas_document_to_value(*full));
    if (canvas::write_canvas_document_text(*direct, true) != general) std::abort();
    if (canvas::write_canvas_document_text(*full, false) != json::write(canvas::canvas_document_to_value(*full))) {
      std::abort();
    }
  }
  auto doc = canvas::parse_canvas_document(text);
  if (!doc) return 0;
  auto written = canvas::serialize_canvas_document(*doc);
  if (!written) std::abort();
  auto back = canvas::parse_canvas_document(*written);
  if (!back) std::abort();
  auto again = canvas::serialize_canvas_document(*back);
  if (!again || *again != *written) std::abort();
  return 0;
}
