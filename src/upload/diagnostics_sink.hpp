#pragma once
// The one routine of the diagnostics log that upload preparation and the gateway use. The log itself belongs to
// the application shell; until it is connected, entries go to whatever sink the caller hands in.
#include <string_view>

#include "json/value.hpp"

namespace marlix {

class DiagnosticsSink {
 public:
  virtual ~DiagnosticsSink() = default;
  // level "info", "warning" or "error"; never fails and never waits on the network.
  virtual void record_event(std::string_view level, std::string_view event, std::string_view message,
                            json::Value details) = 0;
};

// Drops every entry (no run log open).
class DiscardDiagnostics final : public DiagnosticsSink {
 public:
  void record_event(std::string_view, std::string_view, std::string_view, json::Value) override {}
};

}  // namespace marlix
