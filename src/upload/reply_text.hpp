#pragma once
// Replies of outside hosts quoted in texts: cut without splitting a character, and JSON held with sorted keys (so
// "the first entry" of an object is its smallest key and a quoted reply reads the same whatever order it came in).
#include <cstddef>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "support/result.hpp"

namespace marlix::upload {

// At most `max_bytes` bytes of UTF-8 `text`, backed off to the start of a character that would be split.
std::string cut_at_char_boundary(std::string_view text, std::size_t max_bytes);

// The same value with the members of every object, at every depth, in ascending byte order of their keys.
json::Value with_sorted_keys(const json::Value& value);
// Compact JSON text of the value with sorted keys.
std::string compact_sorted(const json::Value& value);

// A reply body parsed as a plain JSON value with sorted keys.
Result<json::Value> parse_reply_json(std::string_view body);

}  // namespace marlix::upload
