/*
 * Turns JSON text into a tree of nodes with line and column positions, and converts between such
 * trees and plain values. A recursive-descent parser moves one cursor through the text; each kind
 * of value starts on its first byte and, on success, leaves the cursor just past its last. The
 * first error ends the parse and travels up as a message that already carries its position.
 * Reading a whole document takes two steps, one value and then a check that only whitespace
 * follows; a plain value is made from the finished tree.
 */
#include "json/reader.hpp"

#include <locale.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <string_view>
#include <unordered_map>

#include "json/escapes.hpp"
#include "json/writer.hpp"
#include "support/percent_encoding.hpp"
#include "support/text.hpp"

namespace marlix::json {
namespace {

locale_t c_locale() {
  // Made on first use and kept for the life of the process. Number conversion takes it so that the
  // decimal point stays '.' even where the process locale writes 1,5.
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

// The text is viewed, not copied, so it must outlive the parser. Columns count bytes from 1: a
// two-byte character moves the column by two.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Result<Node> value() {
    skip_ws();
    return parse(0);
  }
  std::size_t offset() const { return i_; }

 private:
  using R = Result<Node>;

  Position here() const { return {line_, static_cast<std::uint32_t>(i_ - line_start_ + 1)}; }
  // The byte just consumed, one to the left of here(). End positions need it because the cursor
  // has already passed the value, end-of-input errors because the cursor stands on no byte.
  // Directly after a newline it gives column 0 of the new line.
  Position last() const { return {line_, static_cast<std::uint32_t>(i_ - line_start_)}; }
  tl::unexpected<std::string> error_here(std::string_view m) const { return fail(at_position(std::string(m), here())); }
  tl::unexpected<std::string> error_last(std::string_view m) const { return fail(at_position(std::string(m), last())); }
  bool at_end() const { return i_ >= s_.size(); }
  // Reads without a bounds check, so at_end() has to be ruled out first.
  char peek() const { return s_[i_]; }

  void skip_ws() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '\n') {
        ++i_;
        // Lines are counted here alone. That suffices because string() refuses a raw newline, so
        // no value can step over one uncounted.
        ++line_;
        line_start_ = i_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++i_;
      } else {
        break;
      }
    }
  }

  // Chooses the reader by the first byte; whitespace before it must already be skipped. `depth` is
  // the number of arrays and objects open around this value, 0 at the top.
  R parse(int depth) {
    if (at_end()) return error_last("EOF while parsing a value");
    switch (peek()) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': {
        Node n;
        n.kind = Node::Kind::String;
        n.start = here();
        auto st = string(n.string);
        if (!st) return fail(st.error());
        n.end = last();
        return n;
      }
      case 't': return ident("true", Node::Kind::Bool, true);
      case 'f': return ident("false", Node::Kind::Bool, false);
      case 'n': return ident("null", Node::Kind::Null, false);
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number();
        return error_here("expected value");
    }
  }

  // Text that stops early ("nul") is an end-of-input error, while "nulx" fails at the x. Only the
  // word itself is consumed: "truex" yields true with the cursor on the x, which the caller then
  // has to judge.
  R ident(std::string_view word, Node::Kind kind, bool b) {
    Node n;
    n.kind = kind;
    n.boolean = b;
    n.start = here();
    for (char expected : word) {
      if (at_end()) return error_last("EOF while parsing a value");
      if (peek() != expected) return error_here("expected ident");
      ++i_;
    }
    n.end = last();
    return n;
  }

  bool digit() const { return !at_end() && peek() >= '0' && peek() <= '9'; }

  // The grammar is checked by hand because strtod alone would also take forms JSON forbids, such
  // as "0x10", "inf" or "1.". Integers stay exact as long as they fit 64 bits; everything else
  // becomes a double.
  R number() {
    Node n;
    n.start = here();
    const std::size_t begin = i_;
    const bool negative = peek() == '-';
    if (negative) ++i_;
    if (at_end()) return error_last("EOF while parsing a value");
    if (peek() == '0') {
      ++i_;
      // A leading zero must be the whole integer part: "01" fails at the 1, while "0", "0.5" and
      // "0e3" go on.
      if (digit()) return error_here("invalid number");
    } else if (digit()) {
      while (digit()) ++i_;
    } else {
      return error_here("invalid number");
    }
    bool is_float = false;
    if (!at_end() && peek() == '.') {
      ++i_;
      if (at_end()) return error_last("EOF while parsing a value");
      if (!digit()) return error_here("invalid number");
      while (digit()) ++i_;
      is_float = true;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++i_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++i_;
      if (at_end()) return error_last("EOF while parsing a value");
      if (!digit()) return error_here("invalid number");
      while (digit()) ++i_;
      is_float = true;
    }
    n.end = last();
    const std::string_view token = s_.substr(begin, i_ - begin);
    if (!is_float) {
      std::uint64_t mag = 0;
      bool overflow = false;
      for (char c : token.substr(negative ? 1 : 0)) {
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so `mag` cannot wrap. With mag at 1844674407370955161, a next
        // digit 5 gives exactly the 64-bit maximum and passes; for a 6 the bound drops to
        // 1844674407370955160 and the number counts as overflowing.
        if (mag > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
          overflow = true;
          break;
        }
        mag = mag * 10 + d;
      }
      if (!overflow) {
        if (negative) {
          // The magnitude 2^63 has no positive int64 counterpart to negate, so it is mapped to the
          // minimum directly. Anything more negative falls through to the double conversion below.
          if (mag <= std::uint64_t{1} << 63) {
            n.kind = Node::Kind::Int;
            n.int_value = mag == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                          : -static_cast<std::int64_t>(mag);
            return n;
          }
        } else if (mag <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          n.kind = Node::Kind::Int;
          n.int_value = static_cast<std::int64_t>(mag);
          return n;
        } else {
          // Only values above the int64 maximum get this kind: 9223372036854775807 is an Int,
          // 9223372036854775808 a UInt, and 18446744073709551616 ends up a Double.
          n.kind = Node::Kind::UInt;
          n.uint_value = mag;
          return n;
        }
      }
    }
    // strtod_l needs a terminating zero, which a view into the middle of the text does not have.
    const std::string owned(token);
    const double d = strtod_l(owned.c_str(), nullptr, c_locale());
    // Too large a number, such as 1e400, is refused; one too small, such as 1e-400, is accepted as
    // rounded by strtod_l.
    if (std::isinf(d)) return error_last("number out of range");
    n.kind = Node::Kind::Double;
    n.double_value = d;
    return n;
  }

  // Reads exactly four hex digits, most significant first. A bad digit is reported at its own
  // column because the cursor has not passed it yet.
  Result<char32_t> hex4() {
    char32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) return error_last("EOF while parsing a string");
      const int h = text::hex_value(peek());
      if (h < 0) return error_here("invalid escape");
      v = (v << 4) | static_cast<char32_t>(h);
      ++i_;
    }
    return v;
  }

  // Appends the decoded text to `out`, with the cursor starting on the opening quote. After a
  // failure `out` may hold the part decoded so far.
  Status string(std::string& out) {
    ++i_;  // opening quote
    for (;;) {
      if (at_end()) return error_last("EOF while parsing a string");
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++i_;
        return ok();
      }
      if (c == '\\') {
        ++i_;
        if (at_end()) return error_last("EOF while parsing a string");
        const char e = peek();
        ++i_;
        if (const auto plain = short_escape(e)) {
          out += *plain;
          continue;
        }
        switch (e) {
          case 'u': {
            auto first = hex4();
            if (!first) return fail(first.error());
            char32_t cp = *first;
            if (cp >= 0xDC00 && cp <= 0xDFFF) return error_last("lone trailing surrogate in hex escape");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
                if (at_end()) return error_last("EOF while parsing a string");
                return error_here("lone leading surrogate in hex escape");
              }
              i_ += 2;
              auto second = hex4();
              if (!second) return fail(second.error());
              if (*second < 0xDC00 || *second > 0xDFFF) return error_last("lone leading surrogate in hex escape");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
            }
            text::append_utf8(out, cp);
            break;
          }
          // The cursor has already passed the letter; stepping back makes the error name the
          // letter's own column.
          default: --i_; return error_here("invalid escape");
        }
        continue;
      }
      if (c < 0x20) return error_here("control character (\\u0000-\\u001F) found while parsing a string");
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++i_;
        continue;
      }
      // Multi-byte characters are checked and copied whole, so a malformed sequence is reported at
      // its first byte.
      const std::size_t n = text::utf8_sequence_length(s_, i_);
      if (n == 0) return error_here("invalid unicode code point");
      out.append(s_.substr(i_, n));
      i_ += n;
    }
  }

  R array(int depth) {
    // Checked on entering each array or object, which bounds the recursion and with it the stack.
    // Exactly kMaxDepth nested levels are accepted; the error points at the bracket that opens one
    // more.
    if (depth + 1 > kMaxDepth) return error_here("recursion limit exceeded");
    Node n;
    n.kind = Node::Kind::Array;
    n.start = here();
    ++i_;
    skip_ws();
    if (!at_end() && peek() == ']') {
      ++i_;
      n.end = last();
      return n;
    }
    for (;;) {
      auto item = parse(depth + 1);
      if (!item) return item;
      n.items.push_back(std::move(*item));
      skip_ws();
      if (at_end()) return error_last("EOF while parsing a list");
      if (peek() == ',') {
        ++i_;
        skip_ws();
        // Without this test "[1,]" would still fail, but inside parse() with the vaguer "expected
        // value".
        if (!at_end() && peek() == ']') return error_here("trailing comma");
        continue;
      }
      if (peek() == ']') {
        ++i_;
        n.end = last();
        return n;
      }
      return error_here("expected `,` or `]`");
    }
  }

  R object(int depth) {
    if (depth + 1 > kMaxDepth) return error_here("recursion limit exceeded");
    Node n;
    n.kind = Node::Kind::Object;
    n.start = here();
    ++i_;
    skip_ws();
    if (!at_end() && peek() == '}') {
      ++i_;
      n.end = last();
      return n;
    }
    for (;;) {
      if (at_end()) return error_last("EOF while parsing an object");
      if (peek() != '"') return error_here("key must be a string");
      Member m;
      auto st = string(m.key);
      if (!st) return fail(st.error());
      // Taken before whitespace is skipped, so it marks the closing quote of the key, not the
      // colon.
      m.key_end = last();
      skip_ws();
      if (at_end()) return error_last("EOF while parsing an object");
      if (peek() != ':') return error_here("expected `:`");
      ++i_;
      skip_ws();
      auto v = parse(depth + 1);
      if (!v) return v;
      m.value = std::move(*v);
      // Repeated keys are not looked for here; each one stays a separate member, and what to do
      // about them is left to the user of the tree.
      n.members.push_back(std::move(m));
      skip_ws();
      if (at_end()) return error_last("EOF while parsing an object");
      if (peek() == ',') {
        ++i_;
        skip_ws();
        if (!at_end() && peek() == '}') return error_here("trailing comma");
        continue;
      }
      if (peek() == '}') {
        ++i_;
        n.end = last();
        return n;
      }
      return error_here("expected `,` or `}`");
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::uint32_t line_ = 1;
  // Offset of the first byte of the current line; columns are the distance from it, so it must
  // change together with line_.
  std::size_t line_start_ = 0;
};

// Line and column of the character at `offset`, counted the way the parser counts them.
Position position_of(std::string_view text, std::size_t offset) {
  std::uint32_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t k = 0; k < offset && k < text.size(); ++k) {
    if (text[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  return {line, static_cast<std::uint32_t>(offset - line_start + 1)};
}

std::string debug_string(std::string_view s) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < s.size();) {
    const char32_t c = text::next_scalar(s, pos);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          text::append_utf8(out, c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string at_position(std::string message, Position pos) {
  // Nodes built from plain values have no position, and their messages stay as they are.
  if (!pos.known()) return message;
  message += " at line " + std::to_string(pos.line) + " column " + std::to_string(pos.column);
  return message;
}

// Reads the first value and ignores what follows it. `consumed` is set on failure too, then
// telling where reading stopped; whitespace after the value is not included, so "1 2" gives 1.
Result<Node> parse_node_prefix(std::string_view text, std::size_t& consumed) {
  Parser p(text);
  auto n = p.value();
  consumed = p.offset();
  return n;
}

// `text` must be the whole document, not the remainder: the position is recounted from its
// beginning, and only once there is something to report.
Status expect_end(std::string_view text, std::size_t offset) {
  for (std::size_t k = offset; k < text.size(); ++k) {
    const char c = text[k];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    return fail(at_position("trailing characters", position_of(text, k)));
  }
  return ok();
}

Result<Node> parse_node(std::string_view text) {
  std::size_t consumed = 0;
  auto n = parse_node_prefix(text, consumed);
  if (!n) return n;
  if (auto end = expect_end(text, consumed); !end) return fail(end.error());
  return n;
}

Value value_from_node(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Null: return Value();
    case Node::Kind::Bool: return Value(node.boolean);
    case Node::Kind::Int: return Value(node.int_value);
    case Node::Kind::UInt: return Value(node.uint_value);
    case Node::Kind::Double: return Value(node.double_value);
    case Node::Kind::String: return Value(node.string);
    case Node::Kind::Array: {
      Value v = Value::array();
      for (const auto& item : node.items) v.push_back(value_from_node(item));
      return v;
    }
    case Node::Kind::Object: {
      // Members go straight into the object's storage: looking each key up through the ordered object would
      // cost time quadratic in the number of keys. A repeated key keeps its last value in its first place.
      Value v = Value::object();
      // Writing to the underlying vector bypasses the object's own duplicate check, so `place` has
      // to keep the keys unique. It stores indexes, and its key views point into `node`, which
      // outlives it.
      auto& members = static_cast<Value::object_t::Container&>(v.get_ref<Value::object_t&>());
      members.reserve(node.members.size());
      std::unordered_map<std::string_view, std::size_t> place;
      place.reserve(node.members.size());
      for (const auto& m : node.members) {
        const auto [at, first] = place.try_emplace(m.key, members.size());
        if (first) {
          members.emplace_back(m.key, value_from_node(m.value));
        } else {
          members[at->second].second = value_from_node(m.value);
        }
      }
      return v;
    }
  }
  return Value();
}

Result<Value> parse_value(std::string_view text) {
  auto n = parse_node(text);
  if (!n) return fail(n.error());
  return value_from_node(*n);
}

// Positions stay unknown, so from_text() is false for every node made here. Binary and discarded
// values have no counterpart and become null.
Node node_from_value(const Value& value) {
  Node n;
  switch (value.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
    case Value::value_t::binary: n.kind = Node::Kind::Null; break;
    case Value::value_t::boolean:
      n.kind = Node::Kind::Bool;
      n.boolean = value.get<bool>();
      break;
    case Value::value_t::number_integer:
      n.kind = Node::Kind::Int;
      n.int_value = value.get<std::int64_t>();
      break;
    case Value::value_t::number_unsigned: {
      const auto u = value.get<std::uint64_t>();
      // Small unsigned values become Int, as in number(), so a 5 has the same kind whether it came
      // from text or from a value.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        n.kind = Node::Kind::Int;
        n.int_value = static_cast<std::int64_t>(u);
      } else {
        n.kind = Node::Kind::UInt;
        n.uint_value = u;
      }
      break;
    }
    case Value::value_t::number_float:
      n.kind = Node::Kind::Double;
      n.double_value = value.get<double>();
      break;
    case Value::value_t::string:
      n.kind = Node::Kind::String;
      n.string = value.get<std::string>();
      break;
    case Value::value_t::array:
      n.kind = Node::Kind::Array;
      for (const auto& e : value) n.items.push_back(node_from_value(e));
      break;
    case Value::value_t::object:
      n.kind = Node::Kind::Object;
      for (auto it = value.begin(); it != value.end(); ++it) {
        Member m;
        m.key = it.key();
        m.value = node_from_value(it.value());
        n.members.push_back(std::move(m));
      }
      // Members come out in byte order of their keys, whatever order the object held; nodes parsed
      // from text keep document order instead.
      std::stable_sort(n.members.begin(), n.members.end(),
                       [](const Member& a, const Member& b) { return a.key < b.key; });
      break;
  }
  return n;
}

// Names a value for error messages: scalars are shown with their content, as in integer `5`, while
// arrays and objects give only their kind, which keeps the message short.
std::string describe(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Bool: return node.boolean ? "boolean `true`" : "boolean `false`";
    case Node::Kind::Int: return "integer `" + std::to_string(node.int_value) + "`";
    case Node::Kind::UInt: return "integer `" + std::to_string(node.uint_value) + "`";
    case Node::Kind::Double: return "floating point `" + format_double(node.double_value) + "`";
    case Node::Kind::String: return "string " + debug_string(node.string);
    case Node::Kind::Array: return "sequence";
    case Node::Kind::Object: return "map";
  }
  return "value";
}

}  // namespace marlix::json
