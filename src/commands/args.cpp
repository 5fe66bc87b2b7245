/*
 * Turns a call's payload into typed argument values, or into an error text that names the key and
 * the command. Required and optional readers both refuse a bytes payload first, then look the key
 * up and pass the member to the JSON reader. They part ways on a missing key: an error for one, an
 * empty value for the other.
 */
#include "commands/args.hpp"

#include <nlohmann/json.hpp>

namespace marlix::commands {

// A JSON null is still stored behind a pointer, so is_bytes() stays false for it.
Payload Payload::of(json::Value v) {
  return Payload{std::make_shared<const json::Value>(std::move(v))};
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  std::string out = "invalid args `";
  out += key;
  out += "` for command `";
  out += command;
  out += "`: ";
  out += reason;
  return out;
}

// Becomes the tail of invalid_args: `count_images` called with {} gives "invalid args `dir` for
// command `count_images`: command count_images missing required key dir".
std::string missing_key_reason(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string bytes_payload_reason(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " expected a value for key " + std::string(key) +
         " but the IPC call used a bytes payload";
}

// The pointer refers into the payload's shared value, so it must not outlive the last copy of that
// payload.
const json::Value* find_arg(const Payload& p, std::string_view key) {
  if (p.is_bytes() || !p.json->is_object()) return nullptr;
  const auto it = p.json->find(std::string(key));
  if (it == p.json->end()) return nullptr;
  return &*it;
}

Result<std::string> take(const arg::Text& a, const Payload& p, std::string_view command) {
  return detail::take_required<std::string>(a.key, p, command);
}

namespace {

// {} and {"limit": null} both give an empty value, but a member the reader refuses is an error,
// not an empty value.
template <class T>
Result<std::optional<T>> take_optional(std::string_view key, const Payload& p, std::string_view command) {
  if (p.is_bytes()) return fail(invalid_args(key, command, bytes_payload_reason(command, key)));
  const json::Value* v = find_arg(p, key);
  if (!v || v->is_null()) return std::optional<T>();
  auto r = json::read_from_value<T>(*v);
  if (!r) return fail(invalid_args(key, command, r.error()));
  return std::optional<T>(std::move(*r));
}

}  // namespace

Result<std::optional<std::string>> take(const arg::OptText& a, const Payload& p, std::string_view command) {
  return take_optional<std::string>(a.key, p, command);
}

Result<std::optional<std::int64_t>> take(const arg::OptInt& a, const Payload& p, std::string_view command) {
  return take_optional<std::int64_t>(a.key, p, command);
}

}  // namespace marlix::commands
