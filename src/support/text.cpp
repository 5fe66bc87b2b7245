/*
 * Walks UTF-8 text scalar by scalar to repair, validate, trim, cut and count it. One private
 * classifier decides which bytes are well-formed; the repairer, the validator and the decoder all
 * ask it, so they agree on what is valid. Trimming, cutting and counting step through the decoder,
 * whose position grows on each call, and that is what ends their loops. The file-name and
 * ASCII-case functions work on single bytes instead.
 */
#include "support/text.hpp"

#include <cstring>

namespace marlix::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Length of a well-formed sequence starting at s[i], or 0 with `bad` set to the length of the maximal invalid
// subpart that must be replaced by one U+FFFD.
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t& bad) {
  // Reads go through unsigned char because plain char may be signed, which would break the range
  // tests below. The caller must pass i < s.size(), as the first read is unchecked.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    // The second byte has a narrower range after some leads: E0 needs A0 or more to exclude
    // overlong forms, and ED stops at 9F to exclude the surrogates D800 to DFFF.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    // F0 needs 90 or more, again against overlong forms, and F4 stops at 8F so that nothing
    // exceeds 10FFFF.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    const unsigned char t = b(i + k);
    const unsigned char l = k == 1 ? lo : 0x80;
    const unsigned char h = k == 1 ? hi : 0xBF;
    if (t < l || t > h) return 0;
    // Counts the bytes accepted so far. For E2 82 41 the loop fails at k = 2 with bad = 2, so E2
    // 82 becomes one replacement and 41 is read afresh as "A".
    bad = k + 1;
  }
  return need + 1;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 0;
    const std::size_t n = sequence_length(bytes, i, bad);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      append_utf8(out, kReplacement);
      i += bad;
    }
  }
  return out;
}

std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  std::size_t bad = 0;
  return sequence_length(s, i, bad);
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Eight ASCII bytes at a time: the texts of rows and documents are mostly that.
    while (bytes.size() - i >= 8) {
      std::uint64_t x = 0;
      // memcpy allows a load from an unaligned address; the mask then finds a set high bit in any
      // of the eight bytes, whatever the byte order.
      std::memcpy(&x, bytes.data() + i, 8);
      if ((x & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i == bytes.size()) break;
    std::size_t bad = 0;
    const std::size_t n = sequence_length(bytes, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

char32_t next_scalar(std::string_view s, std::size_t& pos) {
  std::size_t bad = 0;
  const std::size_t n = sequence_length(s, pos, bad);
  if (n == 0) {
    // Skips one byte, not the whole invalid subpart as lossy_utf8 does, so E2 82 41 yields two
    // replacements here before the "A".
    pos += 1;
    return kReplacement;
  }
  const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[pos + k])); };
  char32_t c = 0;
  switch (n) {
    case 1: c = b(0); break;
    case 2: c = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F); break;
    // For E2 82 AC: 2 << 12, 2 << 6 and 2C combine to 20AC.
    case 3: c = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F); break;
    default: c = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F); break;
  }
  pos += n;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  // Surrogates and values above 10FFFF have no UTF-8 form, so replacing them first keeps the
  // output well-formed.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string chars_to_text(const std::vector<char32_t>& chars) {
  std::string out;
  for (char32_t c : chars) append_utf8(out, c);
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

namespace {

template <class Pred>
std::string_view trim_if(std::string_view s, Pred pred) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    if (!pred(next_scalar(s, next))) break;
    begin = next;
  }
  // If nothing is kept, end stays at begin and the result is empty. Matching characters between
  // kept ones survive, because end moves past them at the next kept one.
  std::size_t end = begin;
  // Scan forward, remembering where the last kept character ends.
  for (std::size_t pos = begin; pos < s.size();) {
    const char32_t c = next_scalar(s, pos);
    if (!pred(c)) end = pos;
  }
  return s.substr(begin, end - begin);
}

}  // namespace

std::string_view trim(std::string_view s) {
  return trim_if(s, is_white_space);
}

bool is_blank(std::string_view s) {
  return trim(s).empty();
}

std::string_view trim_char(std::string_view s, char32_t c) {
  return trim_if(s, [c](char32_t x) { return x == c; });
}

std::string take_chars(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  // Whole scalars are stepped over, so the cut never splits a well-formed sequence.
  for (std::size_t k = 0; k < n && pos < s.size(); ++k) next_scalar(s, pos);
  return std::string(s.substr(0, pos));
}

std::size_t count_chars(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < s.size(); ++count) next_scalar(s, pos);
  return count;
}

std::string sanitize_file_name(std::string_view s) {
  std::string out(s);
  // Bytewise replacement is enough: the listed characters are ASCII, and ASCII values do not occur
  // inside multi-byte UTF-8 sequences.
  for (char& ch : out) {
    switch (ch) {
      case '"':
      case '*':
      case '/':
      case ':':
      case '<':
      case '>':
      case '?':
      case '\\':
      case '|': ch = '_'; break;
      default: break;
    }
  }
  return out;
}

void keep_non_blank_texts(const std::vector<std::string>& texts, std::vector<std::string>& into) {
  for (const auto& t : texts) {
    if (!is_blank(t)) into.push_back(t);
  }
}

bool starts_with_ignore_ascii_case(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(s[i]) != lower(prefix[i])) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace marlix::text
