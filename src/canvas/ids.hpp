#pragma once
// Where canvas files live, the rule an id must pass before it becomes part of a path, and the timestamp texts.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/app_dirs.hpp"
#include "support/result.hpp"

namespace marlix::canvas {

namespace fs = std::filesystem;

// Not empty; ASCII letters, digits, "-" and "_" only, so an id is always one plain file-name component.
Status check_canvas_id(std::string_view id);

// "canvases" in the application data folder, created with its parents when missing.
Result<fs::path> canvas_data_dir(const AppDirs& dirs);

// {dir}/{id}.json after the id check.
Result<fs::path> canvas_doc_path(const fs::path& dir, std::string_view id);

// YYYY-MM-DDTHH:MM:SSZ of whole seconds since 1970 (earlier instants count as 0).
std::string canvas_timestamp(std::int64_t unix_seconds);
std::string canvas_timestamp_at(std::chrono::system_clock::time_point t);
std::string canvas_timestamp_now();

// Nanoseconds since 1970 (0 before it) in decimal: the numbers in mask and result folder names.
std::string unix_nanos_text(std::chrono::system_clock::time_point t);
// The decimal text one above `digits` (a decimal text without leading zeros).
std::string next_decimal(std::string digits);

}  // namespace marlix::canvas
