/*
 * Hands out rising tickets under one mutex, so the smallest ticket still in the set tells whether
 * a visit older than a mark remains.
 */
#include "db/loop_visits.hpp"

namespace marlix::db {

LoopVisits::Visit LoopVisits::enter() {
  std::lock_guard lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  inside_.insert(ticket);
  return Visit(this, ticket);
}

LoopVisits::Mark LoopVisits::mark() {
  std::lock_guard lock(mutex_);
  return next_ticket_;
}

bool LoopVisits::ended(Mark mark) {
  std::lock_guard lock(mutex_);
  return ended_locked(mark);
}

void LoopVisits::let_earlier_visits_end() {
  std::unique_lock lock(mutex_);
  const Mark before = next_ticket_;
  // With tickets 3 and 5 inside and a mark of 5, this waits for 3 to leave but not for 5.
  left_.wait(lock, [&] { return ended_locked(before); });
}

void LoopVisits::leave(std::uint64_t ticket) {
  {
    std::lock_guard lock(mutex_);
    inside_.erase(ticket);
  }
  left_.notify_all();
}

}  // namespace marlix::db
