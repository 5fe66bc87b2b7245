#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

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

// Where the bytes of `s` from `i` stop being whole eight-byte words that a JSON string holds as they are (ASCII from
// the space on, neither '"' nor '\\'): the stretch a reader or writer steps over without looking at each byte.
inline std::size_t skip_plain_words(std::string_view s, std::size_t i) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  const auto has_byte = [](std::uint64_t x, unsigned char b) {
    const std::uint64_t y = x ^ (ones * b);
    return ((y - ones) & ~y & highs) != 0;
  };
  while (s.size() - i >= 8) {
    std::uint64_t x = 0;
    std::memcpy(&x, s.data() + i, 8);
    const bool below_space = ((x - ones * 0x20) & ~x & highs) != 0;
    if ((x & highs) != 0 || below_space || has_byte(x, '"') || has_byte(x, '\\')) break;
    i += 8;
  }
  return i;
}

}  // namespace marlix::json
