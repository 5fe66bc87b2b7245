/*
 * Turns members of a parsed JSON object into optional texts and signed 64-bit integers. A field
 * read goes through find_member first, and the value found is converted according to its JSON
 * type; a missing member and an unconvertible value both end as an empty optional. required_text
 * alone turns that emptiness into an error. No state is kept between calls.
 */
#include "marlixgen_protocol/fields.hpp"

#include <limits>
#include <utility>

#include "json/writer.hpp"
#include "messages.hpp"
#include "support/text.hpp"

namespace marlix::marlixgen {

// The pointer leads into `object` itself, so it holds only while that object lives unchanged. A
// member whose value is JSON null is still found; it is the converters that make it absent.
const json::Value* find_member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> value_as_string(const json::Value& value) {
  switch (value.type()) {
    case json::Value::value_t::string: {
      const std::string_view trimmed = text::trim(value.get_ref<const std::string&>());
      if (trimmed.empty()) return std::nullopt;
      return std::string(trimmed);
    }
    case json::Value::value_t::boolean: return value.get<bool>() ? "true" : "false";
    case json::Value::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
    // Kept apart from the signed case because values above the signed maximum would not survive a
    // signed read.
    case json::Value::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
    case json::Value::value_t::number_float: return json::format_double(value.get<double>());
    default: return std::nullopt;
  }
}

std::optional<std::string> value_field_as_string(const json::Value& object, std::string_view key) {
  const json::Value* v = find_member(object, key);
  return v ? value_as_string(*v) : std::nullopt;
}

Result<std::string> required_text(const json::Value& object, std::string_view key, std::uint64_t line) {
  auto value = value_field_as_string(object, key);
  if (!value) return fail(messages::missing_text(line, key));
  return std::move(*value);
}

namespace {

std::optional<std::int64_t> integer_from_digits(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // A lone "+" or "-" ends here, as does an empty text.
  if (s.empty()) return std::nullopt;
  constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;  // |i64 min|
  std::uint64_t magnitude = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the magnitude never passes 2^63: after 922337203685477580, a
    // digit 8 gives exactly 2^63, while 9 lowers the bound to 922337203685477579 and is refused.
    if (magnitude > (kMaxMagnitude - d) / 10) return std::nullopt;
    magnitude = magnitude * 10 + d;
  }
  if (negative) {
    // 2^63 has no positive signed counterpart, so the minimum is returned directly instead of
    // negating a cast value.
    return magnitude == kMaxMagnitude ? std::numeric_limits<std::int64_t>::min()
                                      : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace

std::optional<std::int64_t> integer_from_value(const json::Value& value) {
  switch (value.type()) {
    case json::Value::value_t::number_integer: return value.get<std::int64_t>();
    case json::Value::value_t::number_unsigned: {
      const auto u = value.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return static_cast<std::int64_t>(u);
    }
    case json::Value::value_t::string: return integer_from_digits(text::trim(value.get_ref<const std::string&>()));
    default: return std::nullopt;
  }
}

std::optional<std::int64_t> read_integer_field(const json::Value& object, std::string_view key) {
  const json::Value* v = find_member(object, key);
  return v ? integer_from_value(*v) : std::nullopt;
}

}  // namespace marlix::marlixgen
