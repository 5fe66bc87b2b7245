/*
 * Builds two separate records from the same arguments: the diagnostics one carries the details,
 * while the page one leaves them out and adds a separate error text.
 */
#include "generation_client/single_frame_step_log.hpp"

#include "json/builders.hpp"
#include "json/writer.hpp"

namespace marlix {

void log_single_frame_step(DiagnosticsSink& diagnostics, EventSink* window, std::string_view task_id,
                           std::string_view trace_id, std::string_view step, std::string_view status,
                           std::string_view message, json::Value details) {
  const std::string_view level = status == "error" ? "error" : status == "warning" ? "warning" : "info";
  // Recorded before the window check, so a run without a page still leaves its trace. The details
  // are moved in here and are gone afterwards.
  diagnostics.record_event(level, "single_frame_step", message,
                           json::sorted_object({{"details", std::move(details)},
                                                {"status", json::from_text(status)},
                                                {"step", json::from_text(step)},
                                                {"task_id", json::from_text(task_id)},
                                                {"trace_id", json::from_text(trace_id)}}));
  if (!window) return;
  // The status stays "generating" even for a failed step, whose own state goes in stepStatus. With
  // status "error" and message "timeout", both message and errorMessage hold "timeout"; with
  // "warning", errorMessage is null.
  const json::Value event =
      json::sorted_object({{"errorMessage", status == "error" ? json::from_text(message) : json::Value()},
                           {"message", json::from_text(message)},
                           {"status", json::from_text("generating")},
                           {"step", json::from_text(step)},
                           {"stepStatus", json::from_text(status)},
                           {"taskId", json::from_text(task_id)},
                           {"traceId", json::from_text(trace_id)},
                           {"type", json::from_text("task_log")}});
  try {
    window->emit_event(kSingleFrameEventName, json::write(event));
  } catch (...) {
    // A page that misses a log line is no failure of the run.
  }
}

}  // namespace marlix
