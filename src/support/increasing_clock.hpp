#pragma once
// Unix milliseconds that never repeat within the process: identifiers of the form "{prefix}-{ms}" made in one
// millisecond would otherwise collide.
#include <atomic>
#include <cstdint>

namespace marlix {

class IncreasingMillis {
 public:
  // The current Unix time in milliseconds, or one more than the last value handed out when that is later.
  std::int64_t next();
  // The same rule for a time the caller read itself (tests pass fixed times).
  std::int64_t next_after(std::int64_t now_ms);

 private:
  std::atomic<std::int64_t> last_{0};
};

}  // namespace marlix
