/*
 * Writes the log's JSON objects by hand, with nested values and strings going through the JSON
 * writer. A head is incomplete JSON until finish_line has run on it, exactly once.
 */
#include "diagnostics/entry.hpp"

#include "json/writer.hpp"

namespace marlix::diagnostics {

std::string entry_line_head(std::string_view level, std::string_view event, std::string_view message,
                            const json::Value& details) {
  std::string out = "{\"details\":";
  out += json::write(details);
  out += ",\"event\":";
  json::append_string(out, event);
  out += ",\"level\":";
  json::append_string(out, level);
  out += ",\"message\":";
  json::append_string(out, message);
  out += ",\"ts\":";
  return out;
}

std::string run_start_line_head(const json::Value& summary) {
  std::string out = R"({"event":"run_started","level":"info","summary":)";
  out += json::write(summary);
  out += ",\"ts\":";
  return out;
}

void finish_line(std::string& head, std::int64_t ts_millis) {
  // A time before 1970 is stamped 0: -5 ends the line with 0}.
  head += std::to_string(ts_millis < 0 ? 0 : ts_millis);
  head += '}';
}

}  // namespace marlix::diagnostics
