/*
 * Encodes bytes as padded Base64 with the standard alphabet and decodes it strictly, refusing
 * whatever encode would not produce. Both work on groups of three bytes and four symbols.
 * decode_strict handles the complete quads first and then the last one, which alone may hold
 * padding, and it describes a bad symbol by byte value and offset.
 */
#include "support/base64.hpp"

#include <cstdint>

namespace marlix::base64 {

std::string encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups: 3 bytes give 4 symbols, 4 bytes give 8.
  out.resize((bytes.size() + 2) / 3 * 4);
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0, o = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    out[o++] = kAlphabet[v >> 18];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
    out[o++] = kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // For "A", 0x41 becomes 0x410000, whose top two groups of six bits are both 16, giving "QQ==".
    // With two bytes left the third symbol carries data too.
    std::uint32_t v = std::uint32_t{in[i]} << 16;
    if (rest == 2) v |= std::uint32_t{in[i + 1]} << 8;
    out[o++] = kAlphabet[v >> 18];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out[o++] = '=';
  }
  return out;
}

}  // namespace marlix::base64

namespace marlix::base64 {
namespace {

constexpr unsigned char kInvalid = 0xFF;
constexpr char kPad = '=';

// Valid symbols give 0 to 63, so kInvalid cannot clash with one. "=" gives kInvalid as well, which
// is how padding inside an earlier quad is refused.
constexpr unsigned char morsel_of(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned char>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<unsigned char>(c - 'a' + 26);
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0' + 52);
  if (c == '+') return 62;
  if (c == '/') return 63;
  return kInvalid;
}

std::string invalid_symbol(std::size_t offset, unsigned char byte) {
  return "Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

}  // namespace

// The order of the checks decides which fault is described when a text has several: a stray last byte (the usual
// trailing line break) first, then symbols in input order, then the final quad's length, padding and spare bits.
Result<std::string> decode_strict(std::string_view text) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t len = text.size();
  const std::size_t rem = len % 4;
  if (rem == 1 && in[len - 1] != kPad && morsel_of(in[len - 1]) == kInvalid)
    return fail(invalid_symbol(len - 1, in[len - 1]));

  // Every complete quad but the last, which may carry padding.
  std::size_t body = len - rem;
  // For "QUJD" body becomes 0 and the whole text goes to the tail; for "QUJDQQ" it stays 4.
  if (rem == 0 && body >= 4) body -= 4;
  std::string out;
  out.reserve(len / 4 * 3 + 3);
  for (std::size_t i = 0; i < body; i += 4) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const unsigned char m = morsel_of(in[i + k]);
      if (m == kInvalid) return fail(invalid_symbol(i + k, in[i + k]));
      v = (v << 6) | m;
    }
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
    out.push_back(static_cast<char>(v & 0xFF));
  }

  unsigned char morsels[4] = {0, 0, 0, 0};
  std::size_t count = 0, pads = 0, first_pad = 0;
  unsigned char last_symbol = 0;
  for (std::size_t i = body; i < len; ++i) {
    const std::size_t at = i - body;
    if (in[i] == kPad) {
      // A byte needs at least two symbols, so "Q===" fails at offset 1.
      if (at < 2) return fail(invalid_symbol(i, in[i]));
      if (pads == 0) first_pad = i;
      ++pads;
      continue;
    }
    // A symbol after padding is blamed on the first pad: "QQ=A" reports byte 61 at offset 2.
    if (pads > 0) return fail(invalid_symbol(first_pad, kPad));
    const unsigned char m = morsel_of(in[i]);
    if (m == kInvalid) return fail(invalid_symbol(i, in[i]));
    last_symbol = in[i];
    morsels[count++] = m;
  }
  // Empty input passes and decodes to nothing. A lone symbol holds 6 bits, short of a byte, so
  // "QUJDQ" is refused with length 5.
  if (len > 0 && count < 2) return fail("Invalid input length: " + std::to_string(body + count));
  // Left-out padding is refused too: "QQ" has count 2 and pads 0.
  if ((pads + count) % 4 != 0) return fail(std::string("Invalid padding"));

  const std::size_t tail_bytes = count * 6 / 8;
  const std::uint32_t v = (std::uint32_t{morsels[0]} << 26) | (std::uint32_t{morsels[1]} << 20) |
                          (std::uint32_t{morsels[2]} << 14) | (std::uint32_t{morsels[3]} << 8);
  // Bits below the last whole byte must be zero, or several texts would decode to the same bytes.
  // "QQ==" gives 0x41000000 and passes; "QR==" gives 0x41100000 and fails with symbol 82 at offset
  // 1.
  const std::uint32_t spare = tail_bytes >= 4 ? 0 : (~std::uint32_t{0} >> (tail_bytes * 8));
  if ((v & spare) != 0) {
    return fail("Invalid last symbol " + std::to_string(last_symbol) + ", offset " + std::to_string(body + count - 1) +
                ".");
  }
  for (std::size_t k = 0; k < tail_bytes; ++k) out.push_back(static_cast<char>((v >> (24 - 8 * k)) & 0xFF));
  return out;
}

}  // namespace marlix::base64
