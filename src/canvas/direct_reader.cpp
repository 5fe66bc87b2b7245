/*
 * Reads canvas records straight from JSON text into their structs, moving one position, i_,
 * forward through the text s_. The record readers name their keys and hand the values to string,
 * number, point or value, which scan or recurse as needed. The form of JSON taken is narrower than
 * the full reader's: escaped keys, surrogate escapes, long integers and deep nesting give false.
 * After false the position and the output may be half-way, so the caller must drop both and turn
 * to the full reader.
 */
#include "canvas/direct_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "json/escapes.hpp"
#include "support/percent_encoding.hpp"
#include "support/text.hpp"

namespace marlix::canvas {
namespace {

// Well below the full reader's limit, so that nothing it refuses for depth is taken here.
constexpr int kDirectDepth = 64;

}  // namespace

// Each key has its own bit in seen, and the last argument, 1 | 2 | 4 = 7, names id, kind and
// position; the bits of params and size are not in it. A key not listed here gives false, so an
// unknown field is not lost silently.
bool DirectReader::node(CanvasNode& n) {
  return record(
      [&](std::string_view k, unsigned& seen) -> bool {
        if (k == "id") return field(seen, 1) && string(n.id);
        if (k == "kind") return field(seen, 2) && string(n.kind);
        if (k == "position") return field(seen, 4) && point(n.position.x, n.position.y, "x", "y");
        // The params stand at level 4, so containers at levels 4 to 63 are taken: sixty nested
        // ones, the params object included.
        if (k == "params") return field(seen, 8) && peek() == '{' && value(n.params, 4);
        if (k == "size") {
          if (!field(seen, 16)) return false;
          // literal moves only on a match, so an object here is still unread when point begins.
          if (literal("null")) {
            n.size.reset();
            return true;
          }
          n.size.emplace();
          return point(n.size->width, n.size->height, "width", "height");
        }
        return false;
      },
      1 | 2 | 4);
}

// Takes the same keys as node but only steps over the params, without building or checking them;
// true here does not mean that node would accept the record.
bool DirectReader::node_facts(NodeFacts& n) {
  return record(
      [&](std::string_view k, unsigned& seen) -> bool {
        if (k == "id") return field(seen, 1) && string(n.id);
        if (k == "kind") return field(seen, 2) && string(n.kind);
        if (k == "position") return field(seen, 4) && point(n.position.x, n.position.y, "x", "y");
        if (k == "params") return field(seen, 8) && skip_value();
        if (k == "size") {
          if (!field(seen, 16)) return false;
          if (literal("null")) {
            n.size.reset();
            return true;
          }
          n.size.emplace();
          return point(n.size->width, n.size->height, "width", "height");
        }
        return false;
      },
      1 | 2 | 4);
}

// Finds the end of a value by counting brackets, without matching their kinds. For {"a":[1,2]} the
// depth goes 1, 2, 1, 0 and the loop ends behind the last brace.
bool DirectReader::skip_value() {
  skip_ws();
  int depth = 0;
  do {
    if (i_ >= s_.size()) return false;
    const char c = s_[i_];
    if (c == '"') {
      i_ = json_string_end(s_, i_);
      if (i_ == std::string_view::npos) {
        // The position must stay within the text: literal calls substr with it, which throws
        // beyond the end.
        i_ = s_.size();
        return false;
      }
      // In a do-while this goes to the test of depth, so a string outside brackets ends the loop
      // as a whole value.
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (depth == 0) {
      // A number or a word: up to what ends it.
      while (i_ < s_.size() && std::string_view(",}] \n\r\t").find(s_[i_]) == std::string_view::npos) ++i_;
      return true;
    }
    ++i_;
  } while (depth > 0);
  return depth == 0;
}

bool DirectReader::point(double& a, double& b, std::string_view a_key, std::string_view b_key) {
  return record(
      [&](std::string_view k, unsigned& seen) -> bool {
        if (k == a_key) return field(seen, 1) && number(a);
        if (k == b_key) return field(seen, 2) && number(b);
        return false;
      },
      1 | 2);
}

bool DirectReader::endpoint(CanvasEndpoint& e) {
  return record(
      [&](std::string_view k, unsigned& seen) -> bool {
        if (k == "node") return field(seen, 1) && string(e.node);
        if (k == "port") return field(seen, 2) && string(e.port);
        return false;
      },
      1 | 2);
}

bool DirectReader::edge(CanvasEdge& e) {
  return record(
      [&](std::string_view k, unsigned& seen) -> bool {
        if (k == "id") return field(seen, 1) && string(e.id);
        if (k == "from") return field(seen, 2) && endpoint(e.from);
        if (k == "to") return field(seen, 4) && endpoint(e.to);
        return false;
      },
      1 | 2 | 4);
}

bool DirectReader::asset(CanvasAsset& a) {
  return record(
      [&](std::string_view k, unsigned& seen) -> bool {
        if (k == "id") return field(seen, 1) && string(a.id);
        if (k == "kind") return field(seen, 2) && string(a.kind);
        if (k == "src") return field(seen, 4) && string(a.src);
        return false;
      },
      1 | 2 | 4);
}

bool DirectReader::variable(CanvasVariable& v) {
  return record(
      [&](std::string_view k, unsigned& seen) -> bool {
        if (k == "name") return field(seen, 1) && string(v.name);
        if (k == "default") {
          if (!field(seen, 2)) return false;
          json::Value value;
          // this-> is needed because the local variable hides the method of the same name.
          if (!this->value(value, 4)) return false;
          if (value.is_null()) {
            v.default_value.reset();
          } else {
            v.default_value = std::move(value);
          }
          return true;
        }
        return false;
      },
      1);
}

// Any JSON value; `level` counts the containers around it.
bool DirectReader::value(json::Value& out, int level) {
  if (i_ >= s_.size()) return false;
  switch (s_[i_]) {
    case '"': {
      std::string text;
      if (!string(text)) return false;
      out = std::move(text);
      return true;
    }
    case '{': {
      if (level >= kDirectDepth) return false;
      ++i_;
      out = json::Value::object();
      // Members are appended to the underlying container in the order of the text, with no search
      // for an equal key; distinct_keys does that once at the end.
      auto& members = static_cast<json::Value::object_t::Container&>(out.get_ref<json::Value::object_t&>());
      skip_ws();
      if (take('}')) return true;
      do {
        std::string_view k;
        if (!plain_key(k) || !take(':')) return false;
        skip_ws();
        members.emplace_back(std::string(k), json::Value());
        if (!value(members.back().second, level + 1)) return false;
      } while (take(','));
      return take('}') && distinct_keys(members);
    }
    case '[': {
      if (level >= kDirectDepth) return false;
      ++i_;
      out = json::Value::array();
      skip_ws();
      if (take(']')) return true;
      auto& items = out.get_ref<json::Value::array_t&>();
      do {
        skip_ws();
        items.emplace_back();
        if (!value(items.back(), level + 1)) return false;
      } while (take(','));
      return take(']');
    }
    // out is set before the word is checked, so it means nothing when false comes back.
    case 't': out = true; return literal("true");
    case 'f': out = false; return literal("false");
    case 'n': out = nullptr; return literal("null");
    default: {
      Number n;
      if (!scan_number(n)) return false;
      switch (n.kind) {
        case Number::Kind::Int: out = n.int_value; break;
        case Number::Kind::Double: out = n.double_value; break;
      }
      return true;
    }
  }
}

// Sorting brings equal keys side by side, so one pass over neighbours finds a duplicate. Comparing
// bytes is enough because plain_key refuses escapes, which could spell one key in two ways.
bool DirectReader::distinct_keys(const json::Value::object_t::Container& members) {
  if (members.size() < 2) return true;
  std::vector<std::string_view> keys;
  keys.reserve(members.size());
  for (const auto& m : members) keys.emplace_back(m.first);
  std::sort(keys.begin(), keys.end());
  return std::adjacent_find(keys.begin(), keys.end()) == keys.end();
}

// A number as the full reader takes it: an integer token stays a 64-bit integer, a fraction or an exponent
// becomes the nearest double.
bool DirectReader::scan_number(Number& n) {
  const std::size_t begin = i_;
  const bool negative = take_here('-');
  const std::size_t digits_begin = i_;
  if (take_here('0')) {
    // JSON has no leading zeros: 012 is refused, while 0 and 0.5 go on.
    if (digit()) return false;
  } else {
    if (!digit()) return false;
    while (digit()) ++i_;
  }
  const std::size_t digits_end = i_;
  bool is_float = false;
  if (take_here('.')) {
    if (!digit()) return false;
    while (digit()) ++i_;
    is_float = true;
  }
  if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
    ++i_;
    if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
    if (!digit()) return false;
    while (digit()) ++i_;
    is_float = true;
  }
  if (!is_float) {
    // Longer integers, where the full reader decides between 64-bit kinds and a double, are left to it.
    if (digits_end - digits_begin > 18) return false;
    // At most 18 digits get here, so the value is below 10^18 and fits 63 bits; neither the sum
    // nor the sign change can overflow.
    std::uint64_t mag = 0;
    for (std::size_t k = digits_begin; k < digits_end; ++k) mag = mag * 10 + static_cast<std::uint64_t>(s_[k] - '0');
    n.kind = Number::Kind::Int;
    n.int_value = negative ? -static_cast<std::int64_t>(mag) : static_cast<std::int64_t>(mag);
    return true;
  }
  // Fractions and exponents through the standard conversion, which rounds as strtod does.
  double d = 0;
  const auto [end, ec] = std::from_chars(s_.data() + begin, s_.data() + i_, d);
  // A value out of range, such as 1e400, is refused here and not turned into infinity.
  if (ec != std::errc() || end != s_.data() + i_ || !std::isfinite(d)) return false;
  n.kind = Number::Kind::Double;
  n.double_value = d;
  return true;
}

bool DirectReader::number(double& out) {
  Number n;
  if (!scan_number(n)) return false;
  switch (n.kind) {
    // Integers above 2^53 may round: 9007199254740993 becomes 9007199254740992.
    case Number::Kind::Int: out = static_cast<double>(n.int_value); break;
    case Number::Kind::Double: out = n.double_value; break;
  }
  return true;
}

// A key without escapes, as a stretch of the text.
bool DirectReader::plain_key(std::string_view& out) {
  skip_ws();
  if (i_ >= s_.size() || s_[i_] != '"') return false;
  const std::size_t begin = ++i_;
  for (;;) {
    i_ = json::skip_plain_words(s_, i_);
    if (i_ >= s_.size()) return false;
    const auto c = static_cast<unsigned char>(s_[i_]);
    if (c == '"') break;
    if (c == '\\' || c < 0x20) return false;
    if (c < 0x80) {
      ++i_;
      continue;
    }
    const std::size_t n = text::utf8_sequence_length(s_, i_);
    if (n == 0) return false;
    i_ += n;
  }
  // The view points into s_, so the key lives no longer than the text.
  out = s_.substr(begin, i_ - begin);
  ++i_;
  return true;
}

// Copies the text in stretches between escapes. For a\nb between quotes, "a" is appended at the
// backslash, then the line feed, and run moves to "b", which is appended at the closing quote.
bool DirectReader::string(std::string& out) {
  if (i_ >= s_.size() || s_[i_] != '"') return false;
  ++i_;
  out.clear();
  std::size_t run = i_;  // the start of the bytes not yet copied
  for (;;) {
    i_ = json::skip_plain_words(s_, i_);
    if (i_ >= s_.size()) return false;
    const auto c = static_cast<unsigned char>(s_[i_]);
    if (c == '"') {
      out.append(s_.data() + run, i_ - run);
      ++i_;
      return true;
    }
    if (c < 0x20) return false;
    if (c < 0x80 && c != '\\') {
      ++i_;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t n = text::utf8_sequence_length(s_, i_);
      if (n == 0) return false;
      i_ += n;
      continue;
    }
    out.append(s_.data() + run, i_ - run);
    if (++i_ >= s_.size()) return false;
    const char letter = s_[i_++];
    if (const auto plain = json::short_escape(letter)) {
      out += *plain;
      run = i_;
      continue;
    }
    // A surrogate pair, like anything else this reader does not take, goes to the full reader.
    if (letter != 'u' || s_.size() - i_ < 4) return false;
    char32_t cp = 0;
    for (int k = 0; k < 4; ++k) {
      const int v = text::hex_value(s_[i_++]);
      if (v < 0) return false;
      cp = (cp << 4) | static_cast<char32_t>(v);
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    text::append_utf8(out, cp);
    run = i_;
  }
}

// What follows the word is not looked at: of nullx the null is taken, and the x is left for the
// caller's next test.
bool DirectReader::literal(std::string_view word) {
  if (s_.substr(i_, word.size()) != word) return false;
  i_ += word.size();
  return true;
}

}  // namespace marlix::canvas
