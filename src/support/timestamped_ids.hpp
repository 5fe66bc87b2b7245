#pragma once
// Identifiers of the form "{prefix}-{unix ms}-{n}" (single-frame tasks, traces, candidates): the millisecond repeats
// within a burst, so n counts every identifier the source has handed out, from 0, across every thread.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace marlix {

class TimestampedIds {
 public:
  std::string next(std::string_view prefix);

 private:
  std::atomic<std::uint64_t> counter_{0};
};

}  // namespace marlix
