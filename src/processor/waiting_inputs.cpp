/*
 * Hands out a run's inputs in order by moving a cursor through the vector under a lock, so no two
 * workers get the same one.
 */
#include "processor/waiting_inputs.hpp"

#include <utility>

namespace marlix::processor {

std::optional<WaitingInput> WaitingInputs::take() {
  const std::lock_guard lock(mutex_);
  if (next_ >= inputs_.size()) return std::nullopt;
  WaitingInput taken{std::move(inputs_[next_]), next_};
  ++next_;
  return taken;
}

std::vector<BatchInput> WaitingInputs::drop_rest() {
  std::vector<BatchInput> rest;
  const std::lock_guard lock(mutex_);
  if (next_ >= inputs_.size()) return rest;
  // The whole vector changes hands: with 2 of 5 taken, the caller gets 5 records, the first 2
  // already moved from. The cursor returns to 0 to match the emptied vector.
  rest.swap(inputs_);
  next_ = 0;
  return rest;
}

std::size_t WaitingInputs::waiting() const {
  const std::lock_guard lock(mutex_);
  return inputs_.size() - next_;
}

}  // namespace marlix::processor
