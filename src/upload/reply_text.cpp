/*
 * Cuts text for quoting and puts JSON values into a fixed key order. parse_reply_json and
 * compact_sorted both go through with_sorted_keys, which builds a new value recursively and leaves
 * its argument unchanged.
 */
#include "upload/reply_text.hpp"

#include <algorithm>
#include <vector>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace marlix::upload {

std::string cut_at_char_boundary(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // text[end] is the first byte dropped, and it exists because the text is longer than the limit.
  // "aé" (3 bytes) cut at 2 backs off to 1 and gives "a".
  std::size_t end = max_bytes;
  // A continuation byte (10xxxxxx) at the cut means the cut falls inside a character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

json::Value with_sorted_keys(const json::Value& value) {
  if (value.is_array()) {
    json::Value out = json::Value::array();
    // Items keep their places; only objects inside them are reordered.
    for (const auto& item : value) out.push_back(with_sorted_keys(item));
    return out;
  }
  if (!value.is_object()) return value;
  std::vector<std::string> keys;
  keys.reserve(value.size());
  for (const auto& [key, member] : value.items()) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  json::Value out = json::Value::object();
  for (const auto& key : keys) out[key] = with_sorted_keys(value.at(key));
  return out;
}

std::string compact_sorted(const json::Value& value) {
  return json::write(with_sorted_keys(value));
}

Result<json::Value> parse_reply_json(std::string_view body) {
  auto parsed = json::parse_value(body);
  if (!parsed) return fail(parsed.error());
  return with_sorted_keys(*parsed);
}

}  // namespace marlix::upload
