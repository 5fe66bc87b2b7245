#pragma once

#include <optional>

namespace marlix::json {

// What a one-letter escape of a JSON string stands for ("\n" is a line feed), or nothing for a letter that is not
// one: every reader of strings decodes them from this one table.
constexpr std::optional<char> short_escape(char letter) {
  switch (letter) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return std::nullopt;
  }
}

// The value of one hexadecimal digit of a "\u" escape, or -1.
constexpr int hex_digit(char h) {
  if (h >= '0' && h <= '9') return h - '0';
  if (h >= 'a' && h <= 'f') return h - 'a' + 10;
  if (h >= 'A' && h <= 'F') return h - 'A' + 10;
  return -1;
}

}  // namespace marlix::json
