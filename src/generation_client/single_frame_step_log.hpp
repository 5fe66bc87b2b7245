#pragma once
// One entry of a single-frame run's step log: a diagnostics entry "single_frame_step" and the page event
// "single-frame-event" of type "task_log". Never fails its caller.
#include <string_view>

#include "diagnostics/sink.hpp"
#include "json/value.hpp"
#include "support/event_sink.hpp"

namespace marlix {

inline constexpr std::string_view kSingleFrameEventName = "single-frame-event";

// Level "error" for the status "error", "warning" for "warning", else "info". Without a window no event is sent.
void log_single_frame_step(DiagnosticsSink& diagnostics, EventSink* window, std::string_view task_id,
                           std::string_view trace_id, std::string_view step, std::string_view status,
                           std::string_view message, json::Value details);

}  // namespace marlix
