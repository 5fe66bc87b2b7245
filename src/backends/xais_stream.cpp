/*
 * Cuts a growing byte buffer into lines and turns the data lines among them into events. feed
 * appends a piece, passes the completed lines one by one to handle_line, and lets the returned
 * outcome decide whether to go on, to pause until the next call or to finish for good. The buffer
 * and the finished flag are carried between calls, so one reader serves one stream and its pieces
 * must come in order of arrival.
 */
#include "backends/xais_stream.hpp"

#include "backends/reply_values.hpp"
#include "json/reader.hpp"
#include "support/text.hpp"

namespace marlix::backends {
namespace {

constexpr std::string_view kDataPrefix = "data: ";

enum class LineOutcome { Continue, StopChunk, Finished };

LineOutcome handle_line(std::string_view raw, std::vector<XaisStreamEvent>& events) {
  const std::string decoded = text::lossy_utf8(raw);
  const std::string_view line = text::trim(decoded);
  if (line.substr(0, kDataPrefix.size()) != kDataPrefix) return LineOutcome::Continue;
  const std::string_view payload = text::trim(line.substr(kDataPrefix.size()));
  if (payload == "[DONE]") return LineOutcome::StopChunk;
  auto value = json::parse_value(payload);
  if (!value || !value->is_object()) return LineOutcome::Continue;
  if (const auto it = value->find("error"); it != value->end() && it->is_string()) {
    events.push_back({XaisStreamEvent::Kind::Error, 0, it->get<std::string>()});
    return LineOutcome::Finished;
  }
  if (const auto it = value->find("progress"); it != value->end()) {
    const auto p = as_int64(*it);
    // A value outside 1..99 is dropped without ending the line's reading, so
    // {"progress":100,"result":["k"]} still gives the key.
    if (p && *p >= 1 && *p <= 99) events.push_back({XaisStreamEvent::Kind::Progress, *p, {}});
  }
  if (const auto it = value->find("result");
      it != value->end() && it->is_array() && !it->empty() && it->front().is_string()) {
    events.push_back({XaisStreamEvent::Kind::Key, 0, it->front().get<std::string>()});
    return LineOutcome::Finished;
  }
  return LineOutcome::Continue;
}

}  // namespace

std::vector<XaisStreamEvent> XaisStreamReader::feed(std::string_view piece) {
  std::vector<XaisStreamEvent> events;
  if (finished_) return events;
  buffer_.append(piece);
  std::size_t start = 0;
  for (;;) {
    const std::size_t lf = buffer_.find('\n', start);
    if (lf == std::string::npos) break;
    // The view points into buffer_, which is why the taken lines are erased after the loop and not
    // here.
    const LineOutcome outcome = handle_line(std::string_view(buffer_).substr(start, lf - start), events);
    start = lf + 1;
    if (outcome == LineOutcome::Finished) {
      finished_ = true;
      buffer_.clear();
      return events;
    }
    // start is already past the "[DONE]" line, so the lines behind it stay buffered and are read
    // at the next call.
    if (outcome == LineOutcome::StopChunk) break;
  }
  buffer_.erase(0, start);
  return events;
}

std::string xais_task_error_text(std::string_view message) {
  // Lower-casing by ASCII is enough here: no other character lower-cases to a letter of "insufficient".
  const bool balance = text::ascii_lower(message).find("insufficient") != std::string::npos ||
                       message.find("余额") != std::string_view::npos;
  return (balance ? "FATAL_ERROR: 余额不足或受限: " : "服务端执行报错: ") + std::string(message);
}

}  // namespace marlix::backends
