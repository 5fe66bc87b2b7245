#pragma once
// The lines of a run's log. Both kinds end with the time stamp (`ts` sorts last among their keys), so a line is
// built in two steps: everything but the time outside the log's lock, the time under it, which keeps the stamps
// in the order of the lines.
#include <cstdint>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace marlix::diagnostics {

// {"details":…,"event":…,"level":…,"message":…,"ts":  (compact, keys in byte order)
std::string entry_line_head(std::string_view level, std::string_view event, std::string_view message,
                            const json::Value& details);

// {"event":"run_started","level":"info","summary":…,"ts":
std::string run_start_line_head(const json::Value& summary);

// Appends the stamp and closes the object.
void finish_line(std::string& head, std::int64_t ts_millis);

}  // namespace marlix::diagnostics
