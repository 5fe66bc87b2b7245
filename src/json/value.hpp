#pragma once
// The in-memory JSON value. Objects keep the order in which members were added, so records write their fields in
// declaration order; objects built from maps are sorted when they are made (see builders.hpp).
#include <nlohmann/json.hpp>

namespace marlix::json {

using Value = nlohmann::ordered_json;

}  // namespace marlix::json
