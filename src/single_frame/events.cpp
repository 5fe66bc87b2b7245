/*
 * Builds one flat JSON object from the task record and the caller's type and message, and hands
 * its text to the event sink. Status and error text are read from the record as passed, so a
 * caller updates the task before emitting.
 */
#include "single_frame/events.hpp"

#include "json/builders.hpp"
#include "json/writer.hpp"

namespace marlix::single_frame {

void emit_single_frame_event(EventSink& page, std::string_view type, const SingleFrameTaskDto& task,
                             std::string_view message) {
  const json::Value event = json::sorted_object({{"errorMessage", json::from_optional_text(task.error_message)},
                                                 {"message", json::from_text(message)},
                                                 {"status", json::from_text(task.status)},
                                                 {"taskId", json::from_text(task.id)},
                                                 {"type", json::from_text(type)}});
  // Serialising is inside the try as well, so neither it nor the sending can fail the run.
  try {
    page.emit_event(kSingleFrameEvent, json::write(event));
  } catch (...) {
    // A page that misses the event still finds the task as stored.
  }
}

}  // namespace marlix::single_frame
