#pragma once
// Taking a command's arguments from its JSON object, with the exact error texts the page sees.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/call.hpp"
#include "json/record.hpp"
#include "support/result.hpp"

namespace marlix::commands {

// "invalid args `{key}` for command `{command}`: {reason}"
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);
std::string missing_key_reason(std::string_view command, std::string_view key);
std::string bytes_payload_reason(std::string_view command, std::string_view key);

// The member `key` of the arguments, or null when they are not an object or lack it.
const json::Value* find_arg(const Payload& p, std::string_view key);

namespace arg {

struct Text {
  std::string_view key;
  using type = std::string;
};
struct OptText {
  std::string_view key;
  using type = std::optional<std::string>;
};
struct OptInt {
  std::string_view key;
  using type = std::optional<std::int64_t>;
};
template <class R>
struct Record {
  std::string_view key;
  using type = R;
};
template <class R>
struct RecordList {
  std::string_view key;
  using type = std::vector<R>;
};

}  // namespace arg

Result<std::string> take(const arg::Text& a, const Payload& p, std::string_view command);
Result<std::optional<std::string>> take(const arg::OptText& a, const Payload& p, std::string_view command);
Result<std::optional<std::int64_t>> take(const arg::OptInt& a, const Payload& p, std::string_view command);

namespace detail {
// A required argument read with the strict reader; the reader's message is the reason.
template <class T>
Result<T> take_required(std::string_view key, const Payload& p, std::string_view command) {
  if (p.is_bytes()) return fail(invalid_args(key, command, bytes_payload_reason(command, key)));
  const json::Value* v = find_arg(p, key);
  if (!v) return fail(invalid_args(key, command, missing_key_reason(command, key)));
  auto r = json::read_from_value<T>(*v);
  if (!r) return fail(invalid_args(key, command, r.error()));
  return r;
}
}  // namespace detail

template <class R>
Result<R> take(const arg::Record<R>& a, const Payload& p, std::string_view command) {
  return detail::take_required<R>(a.key, p, command);
}

template <class R>
Result<std::vector<R>> take(const arg::RecordList<R>& a, const Payload& p, std::string_view command) {
  return detail::take_required<std::vector<R>>(a.key, p, command);
}

}  // namespace marlix::commands
