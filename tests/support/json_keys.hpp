#pragma once
// The member names of a JSON object in its order, for tests that check which fields a reply or an event carries.
#include <string>
#include <vector>

#include "json/value.hpp"

namespace marlix::testing {

inline std::vector<std::string> keys_of(const json::Value& object) {
  std::vector<std::string> keys;
  for (const auto& [key, _] : object.items()) keys.push_back(key);
  return keys;
}

}  // namespace marlix::testing
