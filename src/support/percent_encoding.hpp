#pragma once
// Hexadecimal digits and the percent-encoding of addresses, decoded the same way by every reader.
#include <optional>
#include <string>
#include <string_view>

namespace marlix::text {

// The value of one hexadecimal digit, or -1.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes a percent-encoded text stands for; nothing when a "%" is not followed by two hexadecimal digits.
std::optional<std::string> percent_decoded(std::string_view s);

}  // namespace marlix::text
