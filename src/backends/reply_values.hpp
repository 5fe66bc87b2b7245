#pragma once
// Numbers in the services' JSON replies, read as the services' integers are meant: whole numbers written without
// fraction or exponent, within range.
#include <cstdint>
#include <limits>
#include <optional>

#include "json/value.hpp"

namespace marlix::backends {

inline std::optional<std::int64_t> as_int64(const json::Value& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

inline std::optional<std::uint64_t> as_uint64(const json::Value& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

}  // namespace marlix::backends
