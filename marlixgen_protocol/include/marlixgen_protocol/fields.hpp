#pragma once
// How a task line's fields are read: texts leniently (numbers and booleans count as their text), whole numbers
// from integers or digit texts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "support/result.hpp"

namespace marlix::marlixgen {

// A text trimmed of Unicode white space (absent when nothing is left); true/false as "true"/"false"; a number as
// the JSON writer prints it ("16", "-3", "2.5", "2.0"); absent for null, arrays, objects and missing keys.
std::optional<std::string> value_as_string(const json::Value& value);
std::optional<std::string> value_field_as_string(const json::Value& object, std::string_view key);
// The field's text as value_field_as_string reads it; its absence is the error naming the line and the key.
Result<std::string> required_text(const json::Value& object, std::string_view key, std::uint64_t line);

// A JSON integer in the signed 64-bit range, or a trimmed text of an optional sign and the digits 0-9 only that
// fits it ("+5" → 5, "007" → 7); absent for anything else.
std::optional<std::int64_t> integer_from_value(const json::Value& value);
std::optional<std::int64_t> read_integer_field(const json::Value& object, std::string_view key);

// The member `key` of an object, or null when `object` is no object or lacks it.
const json::Value* find_member(const json::Value& object, std::string_view key);

}  // namespace marlix::marlixgen
