#pragma once
// Where events for the page go: the host in the program, a recorder in tests. Subsystems that only report progress
// take this, not the whole host.
#include <string>
#include <string_view>

namespace marlix {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Delivers one event to the page. Callable from any thread; events reach the page in the order emitted.
  virtual void emit_event(std::string_view name, std::string payload_json) = 0;
};

}  // namespace marlix
