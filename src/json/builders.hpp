/*
 * Turns C++ strings, optionals, lists and maps into JSON values. An empty optional becomes null,
 * and a list becomes an array in its own order. Both object builders fill the result from a
 * std::map, so its key order does not depend on how the caller listed the members.
 */
#pragma once
// Small JSON value builders. Objects built from maps have their keys in ascending byte order.
#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/value.hpp"

namespace marlix::json {

inline Value sorted_object(std::initializer_list<std::pair<std::string, Value>> members) {
  std::map<std::string, Value> sorted;
  // A key listed twice keeps its later value: {"a", 1}, {"a", 2} gives {"a": 2}.
  for (const auto& [k, v] : members) sorted.insert_or_assign(k, v);
  Value out = Value::object();
  for (auto& [k, v] : sorted) out[k] = std::move(v);
  return out;
}

inline Value sorted_object(std::map<std::string, Value> members) {
  Value out = Value::object();
  for (auto& [k, v] : members) out[k] = std::move(v);
  return out;
}

inline Value from_text(std::string_view t) {
  return Value(std::string(t));
}

inline Value from_optional_text(const std::optional<std::string>& t) {
  return t ? Value(*t) : Value();
}

inline Value from_optional_number(const std::optional<double>& d) {
  return d ? Value(*d) : Value();
}

template <class T>
inline Value from_optional(const std::optional<T>& t) {
  return t ? Value(*t) : Value();
}

inline Value from_text_list(const std::vector<std::string>& texts) {
  Value out = Value::array();
  for (const auto& t : texts) out.push_back(t);
  return out;
}

}  // namespace marlix::json
