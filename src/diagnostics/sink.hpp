#pragma once
// Where subsystems record their notable steps: the run's log (`core.diagnostics`) in the program, a recording
// sink in tests.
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
