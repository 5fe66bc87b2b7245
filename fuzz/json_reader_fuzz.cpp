// The strict JSON reader on arbitrary bytes: it must answer every input with a value or a positioned error, and a
// value it accepts must come back unchanged through the writer (compact and pretty).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/reader.hpp"
#include "json/writer.hpp"

using namespace marlix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = json::parse_value(text);
  if (!value) {
    if (value.error().find(" at line ") == std::string::npos) std::abort();
    return 0;
  }
  const std::string compact = json::write(*value);
  auto again = json::parse_value(compact);
  if (!again || json::write(*again) != compact) std::abort();
  auto pretty = json::parse_value(json::write_pretty(*value));
  if (!pretty || json::write(*pretty) != compact) std::abort();
  return 0;
}
