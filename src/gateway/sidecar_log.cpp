/*
 * Builds the JSON lines of the page's log panel and hands them to an event sink. The line builders
 * only make values; sending goes through emit_line, which serializes the value and absorbs
 * exceptions. The progress emitter also records a diagnostics event, whatever became of the page's
 * line.
 */
#include "gateway/sidecar_log.hpp"

#include <string>

#include "json/builders.hpp"
#include "json/writer.hpp"

namespace marlix::sidecar {
namespace {

json::Value line(std::string_view message, std::string_view type) {
  return json::sorted_object({{"message", json::from_text(message)}, {"type", json::from_text(type)}});
}

}  // namespace

json::Value info_line(std::string_view message) {
  return line(message, "info");
}
json::Value warning_line(std::string_view message) {
  return line(message, "warning");
}

json::Value progress_update_line(bool refine) {
  return line(refine ? "⏳ 正在精修中..." : "⏳ 正在处理中...", "progress_update");
}

json::Value file_progress_line(std::uint64_t index, std::string_view message, std::string_view name,
                               std::string_view status, std::uint64_t total) {
  return json::sorted_object({{"index", json::Value(index)},
                              {"message", json::from_text(message)},
                              {"name", json::from_text(name)},
                              {"status", json::from_text(status)},
                              {"total", json::Value(total)},
                              {"type", json::from_text("progress")}});
}

void emit_line(EventSink* sink, const json::Value& payload) {
  if (!sink) return;
  // Serialization sits inside the try as well, so a throw from json::write is swallowed like one
  // from the sink.
  try {
    sink->emit_event(kEventName, json::write(payload));
  } catch (...) {
    // The page missing a progress line is no failure of the work it reports on.
  }
}

void emit_sidecar_info(EventSink* sink, std::string_view message) {
  // Tested here too, so that no line is built when nothing can take it.
  if (!sink) return;
  emit_line(sink, info_line(message));
}

void emit_sidecar_progress(EventSink* sink, DiagnosticsSink& diagnostics, std::string_view event,
                           std::string_view detailed_message, bool refine) {
  emit_line(sink, progress_update_line(refine));
  // Not guarded by a sink check: emit_line returns quietly without a sink, and the record is still
  // made.
  diagnostics.record_event("info", event, detailed_message, json::Value::object());
}

}  // namespace marlix::sidecar
