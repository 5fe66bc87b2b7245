#pragma once
// The inputs of a run that have not started: plain records in their order, taken one at a time by the run's
// workers. A waiting input costs its record only (no task, no frame, no timer), and a stop reaches all of them at
// once: they are simply never taken.
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "processor/inputs.hpp"

namespace marlix::processor {

struct WaitingInput {
  BatchInput input;
  std::uint64_t position = 0;  // among the run's inputs, from 0
};

class WaitingInputs {
 public:
  explicit WaitingInputs(std::vector<BatchInput> inputs) : inputs_(std::move(inputs)) {}
  WaitingInputs(const WaitingInputs&) = delete;
  WaitingInputs& operator=(const WaitingInputs&) = delete;

  // The next input in order; none once every one was taken or the rest was dropped.
  std::optional<WaitingInput> take();
  // Lets go of every input not taken yet and hands their records over, for the caller to free where freeing a
  // hundred thousand of them holds nothing up. Empty unless this call found some still waiting.
  std::vector<BatchInput> drop_rest();
  std::size_t waiting() const;

 private:
  mutable std::mutex mutex_;
  std::vector<BatchInput> inputs_;
  std::size_t next_ = 0;
};

}  // namespace marlix::processor
