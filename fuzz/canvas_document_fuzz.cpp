// The canvas parser on arbitrary bytes: every input gives a document or a message, and a document it accepts is
// written, read back and written again to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "canvas/validation.hpp"

using namespace marlix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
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
