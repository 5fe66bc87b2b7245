#pragma once
// Strict reading of records and lists from parsed JSON.
//
// A record reads an object member by member in the order met: unknown keys are skipped, a known key met twice
// fails with "duplicate field `k`", a value of the wrong kind fails with "invalid type: {found}, expected {wanted}",
// and a declared key that never appeared fails with "missing field `k`" unless the field is optional (absent) or
// has a default. A record may also come as an array of its values in declaration order.
//
// Field types read through `read_into` overloads; a record type R provides `Status read_record(const Node&, R&)`
// (found by argument-dependent lookup), usually built with RecordReader.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/node.hpp"
#include "json/reader.hpp"
#include "support/result.hpp"

namespace marlix::json {

// "invalid type: {found}, expected {wanted}" at the end of `node`.
tl::unexpected<std::string> invalid_type(const Node& node, std::string_view wanted);
tl::unexpected<std::string> invalid_value(const Node& node, std::string_view wanted);

Status read_into(const Node& n, std::string& out);
Status read_into(const Node& n, bool& out);
Status read_into(const Node& n, std::int64_t& out);
Status read_into(const Node& n, std::uint64_t& out);
Status read_into(const Node& n, std::uint32_t& out);
Status read_into(const Node& n, std::int32_t& out);
Status read_into(const Node& n, double& out);
// Any JSON value, kept as it is.
Status read_into(const Node& n, Value& out);

template <class T>
Status read_into(const Node& n, std::optional<T>& out);
template <class T>
Status read_into(const Node& n, std::vector<T>& out);

namespace detail {
template <class T>
concept HasRecordReader = requires(const Node& n, T& t) {
  { read_record(n, t) } -> std::same_as<Status>;
};
}  // namespace detail

template <detail::HasRecordReader T>
Status read_into(const Node& n, T& out) {
  return read_record(n, out);
}

template <class T>
Status read_into(const Node& n, std::optional<T>& out) {
  if (n.kind == Node::Kind::Null) {
    out.reset();
    return ok();
  }
  T value{};
  if (auto st = read_into(n, value); !st) return st;
  out = std::move(value);
  return ok();
}

template <class T>
Status read_into(const Node& n, std::vector<T>& out) {
  if (n.kind != Node::Kind::Array) return invalid_type(n, "a sequence");
  std::vector<T> items;
  items.reserve(n.items.size());
  for (const auto& item : n.items) {
    T value{};
    if (auto st = read_into(item, value); !st) return st;
    items.push_back(std::move(value));
  }
  out = std::move(items);
  return ok();
}

class RecordReader {
 public:
  enum class Presence {
    Required,   // missing → "missing field"
    Optional,   // missing or null → absent
    Defaulted,  // missing → the slot keeps the value it had
  };

  explicit RecordReader(std::string_view name) : description_("struct " + std::string(name)) {}

  template <class T>
  RecordReader& field(std::string_view key, T& slot, Presence presence = default_presence<T>()) {
    fields_.push_back({key, presence, [&slot](const Node& n) { return read_into(n, slot); }});
    return *this;
  }
  // A field with its own reading rule.
  RecordReader& field_with(std::string_view key, Presence presence, std::function<Status(const Node&)> read) {
    fields_.push_back({key, presence, std::move(read)});
    return *this;
  }

  Status read(const Node& node) const;
  const std::string& description() const { return description_; }

 private:
  template <class T>
  static constexpr Presence default_presence() {
    if constexpr (is_optional<T>::value) return Presence::Optional;
    return Presence::Required;
  }
  template <class T>
  struct is_optional : std::false_type {};
  template <class T>
  struct is_optional<std::optional<T>> : std::true_type {};

  struct Field {
    std::string_view key;
    Presence presence;
    std::function<Status(const Node&)> read;
  };

  Status read_object(const Node& node) const;
  Status read_array(const Node& node) const;

  std::string description_;
  std::vector<Field> fields_;
};

// A whole text as one record: syntax first, then the record, then "trailing characters".
template <class T>
Result<T> read_whole(std::string_view text) {
  std::size_t consumed = 0;
  auto node = parse_node_prefix(text, consumed);
  if (!node) return fail(node.error());
  T out{};
  if (auto st = read_into(*node, out); !st) return fail(st.error());
  if (auto end = expect_end(text, consumed); !end) return fail(end.error());
  return out;
}

// A value parsed earlier (command arguments): no positions, keys visited in ascending order.
template <class T>
Result<T> read_from_value(const Value& value) {
  const Node node = node_from_value(value);
  T out{};
  if (auto st = read_into(node, out); !st) return fail(st.error());
  return out;
}

}  // namespace marlix::json
