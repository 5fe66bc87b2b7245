// The canvas parser on arbitrary bytes: every input gives a document or a message, and a document it accepts is
// written, read back and written again to the same bytes. The direct reader and writer match the general JSON
// reader and writer on every input: whatever the direct reader takes, the full reader reads to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "canvas/document_text.hpp"
#include "canvas/validation.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"

using namespace marlix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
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
