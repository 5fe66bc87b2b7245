#pragma once
// Progress lines for the page's log panel: the event "sidecar-log", one JSON object per line, keys sorted.
#include <cstdint>
#include <string_view>

#include "diagnostics/sink.hpp"
#include "json/value.hpp"
#include "support/event_sink.hpp"

namespace marlix::sidecar {

inline constexpr std::string_view kEventName = "sidecar-log";

json::Value info_line(std::string_view message);
json::Value warning_line(std::string_view message);
// "⏳ 正在精修中..." in refine mode, else "⏳ 正在处理中...".
json::Value progress_update_line(bool refine);
// A file done ("success") or failed ("error") in a batch run; index counts from 1.
json::Value file_progress_line(std::uint64_t index, std::string_view message, std::string_view name,
                               std::string_view status, std::uint64_t total);

// Hands a line to the page; without a sink nothing happens, and a failed emission is ignored.
void emit_line(EventSink* sink, const json::Value& line);

void emit_sidecar_info(EventSink* sink, std::string_view message);
// The page gets the fixed working line; the detailed text goes to diagnostics only, sink or not.
void emit_sidecar_progress(EventSink* sink, DiagnosticsSink& diagnostics, std::string_view event,
                           std::string_view detailed_message, bool refine);

}  // namespace marlix::sidecar
