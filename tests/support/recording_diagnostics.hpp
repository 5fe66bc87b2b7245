/*
 * Stores owned copies of each event under a mutex, so threads can record while a test reads, and
 * hands readers copies rather than references.
 */
#pragma once
// A diagnostics sink that keeps every entry for the test to read.
#include <mutex>
#include <string>
#include <vector>

#include "diagnostics/sink.hpp"

namespace marlix::testing {

struct DiagnosticsEntry {
  std::string level, event, message;
  json::Value details;
};

class RecordingDiagnostics final : public DiagnosticsSink {
 public:
  void record_event(std::string_view level, std::string_view event, std::string_view message,
                    json::Value details) override {
    std::lock_guard lock(mutex_);
    // The views may point at text that ends with the call, hence the string copies.
    entries_.push_back({std::string(level), std::string(event), std::string(message), std::move(details)});
  }
  std::vector<DiagnosticsEntry> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  // Filters the copy made by entries(), so the lock is already released; the recorded order is
  // kept, and no match gives an empty list.
  std::vector<DiagnosticsEntry> named(std::string_view event) const {
    std::vector<DiagnosticsEntry> out;
    for (auto& e : entries()) {
      if (e.event == event) out.push_back(e);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<DiagnosticsEntry> entries_;
};

}  // namespace marlix::testing
