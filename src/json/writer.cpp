/*
 * Turns values into JSON text by appending to one growing string. A recursive walk writes
 * containers and passes strings to the escaper and doubles to the number formatter. Both number
 * formats start from the same shortest digits and decimal exponent, and differ in when they use an
 * exponent and whether whole numbers get a fraction.
 */
#include "json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "json/escapes.hpp"
#include "support/text.hpp"

namespace marlix::json {
namespace {

void append_indent(std::string& out, int depth) {
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

// The depth is that of the value itself: its children are indented one level deeper and its
// closing bracket returns to its own level. It counts in compact form too, but only the pretty
// form uses it. Each nested container takes one more level of the call stack.
void append_value(std::string& out, const Value& v, bool pretty, int depth) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded: out += "null"; return;
    case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Value::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
    case Value::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
    case Value::value_t::number_float: {
      const double d = v.get<double>();
      out += std::isfinite(d) ? format_double(d) : "null";
      return;
    }
    case Value::value_t::string: append_string(out, v.get_ref<const std::string&>()); return;
    case Value::value_t::binary: out += "null"; return;
    case Value::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (pretty) {
          out += '\n';
          append_indent(out, depth + 1);
        }
        append_value(out, e, pretty, depth + 1);
      }
      if (pretty) {
        out += '\n';
        append_indent(out, depth);
      }
      out += ']';
      return;
    }
    case Value::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (pretty) {
          out += '\n';
          append_indent(out, depth + 1);
        }
        append_string(out, it.key());
        out += pretty ? ": " : ":";
        append_value(out, it.value(), pretty, depth + 1);
      }
      if (pretty) {
        out += '\n';
        append_indent(out, depth);
      }
      out += '}';
      return;
    }
  }
}

// Shortest round-trip digits and decimal exponent of a finite, non-zero double.
void shortest_digits(double v, std::string& digits, int& exponent) {
  // Without a precision, to_chars gives the fewest digits that read back to the same double. 1500
  // becomes "1.5e+03", which is split into digits "15" and exponent 3.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  const std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  const auto e = s.find('e');
  digits.clear();
  for (char c : s.substr(0, e)) {
    if (c != '.') digits += c;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int exp = 0;
  // from_chars accepts a minus sign but not a plus, so a plus is stepped over.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  exponent = exp;  // value = d.ddd × 10^exponent
}

// Places the decimal point by the exponent. Digits "15" give "1500" for exponent 3, with ".0" if a
// fraction is forced, and "1.5" for exponent 0. Digit "4" with exponent -4 gets three zeros after
// the point: "0.0004". The sign is left to the caller.
std::string plain_layout(const std::string& digits, int exponent, bool force_fraction) {
  std::string out;
  const int n = static_cast<int>(digits.size());
  if (exponent >= 0) {
    if (exponent + 1 >= n) {
      out = digits + std::string(static_cast<std::size_t>(exponent + 1 - n), '0');
      if (force_fraction) out += ".0";
    } else {
      const std::size_t point = static_cast<std::size_t>(exponent) + 1;
      out = digits.substr(0, point) + "." + digits.substr(point);
    }
  } else {
    out = "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  }
  return out;
}

}  // namespace

std::string write(const Value& value) {
  std::string out;
  append_value(out, value, false, 0);
  return out;
}

std::string write_pretty(const Value& value) {
  std::string out;
  append_value(out, value, true, 0);
  return out;
}

// Appends to whatever the string already holds. The starting length is kept so that a bad sequence
// found late can undo only this call's output.
void append_string(std::string& out, std::string_view s) {
  const std::size_t start = out.size();
  out += '"';
  // One pass that checks the UTF-8 and escapes; runs of bytes that need neither are appended whole, eight plain
  // ASCII bytes looked at together: row listings write megabytes of such text.
  std::size_t run = 0;
  // Bytes from run up to i are checked but not yet copied. Valid multi-byte sequences stay in the
  // run and go out unescaped.
  std::size_t i = 0;
  while (i < s.size()) {
    i = skip_plain_words(s, i);
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t n = text::utf8_sequence_length(s, i);
      if (n == 0) {
        // Invalid UTF-8: written again from its replaced form, which is valid.
        out.resize(start);
        append_string(out, text::lossy_utf8(s));
        return;
      }
      i += n;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    // The run before the escaped byte goes out first, and the next run starts just after that
    // byte.
    out.append(s.data() + run, i - run);
    run = ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default: {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
      }
    }
  }
  // Copies what follows the last escape, or the whole text if nothing was escaped.
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

std::string quote(std::string_view s) {
  std::string out;
  append_string(out, s);
  return out;
}

std::string format_double(double v) {
  if (!std::isfinite(v)) return "null";
  // Zero has no leading digit to scale by, so it is answered before the digits are taken; the sign
  // of negative zero is kept.
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  std::string digits;
  int exponent = 0;
  shortest_digits(v, digits, exponent);
  std::string out = std::signbit(v) ? "-" : "";
  const double a = std::fabs(v);
  // Both bounds are chosen on the magnitude: 0.00001 is still written plainly, while 1e16 and
  // 0.000001 take the exponent form, the latter as "1e-6".
  if (a >= 1e-5 && a < 1e16) {
    out += plain_layout(digits, exponent, true);
    return out;
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  out += "e" + std::to_string(exponent);
  return out;
}

// Unlike format_double this never switches to an exponent, so 1e20 is written as a 1 and twenty
// zeros, and non-finite numbers are named instead of becoming null.
std::string format_plain_decimal(double v) {
  if (!std::isfinite(v)) return std::isnan(v) ? "NaN" : (v > 0 ? "inf" : "-inf");
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  std::string digits;
  int exponent = 0;
  shortest_digits(v, digits, exponent);
  return (std::signbit(v) ? "-" : "") + plain_layout(digits, exponent, false);
}

}  // namespace marlix::json
