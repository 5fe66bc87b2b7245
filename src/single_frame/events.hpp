#pragma once
// The "single-frame-event" lifecycle events of a task, sent by its runs and by the store's confirmations.
#include <string_view>

#include "single_frame/records.hpp"
#include "support/event_sink.hpp"

namespace marlix::single_frame {

inline constexpr std::string_view kSingleFrameEvent = "single-frame-event";

// Keys sorted; a page that cannot be reached is ignored.
void emit_single_frame_event(EventSink& page, std::string_view type, const SingleFrameTaskDto& task,
                             std::string_view message);

}  // namespace marlix::single_frame
