#pragma once
// The two line formats written before "marlixgen.v1": asset lines (key "asset") and video lines (keys "task" and
// "inputs"). Each converts into a protocol task marked legacy and is checked leniently, so it fails only for
// missing required fields and broken references.
#include <cstdint>

#include "json/value.hpp"
#include "marlixgen_protocol/task_file.hpp"
#include "support/result.hpp"

namespace marlix::marlixgen {

Result<ReadLine> convert_legacy_asset_line(const json::Value& object, std::uint64_t line);
Result<ReadLine> convert_legacy_video_line(const json::Value& object, std::uint64_t line);

}  // namespace marlix::marlixgen
