/*
 * Keeps the forced stop's wakes and the running cost of billed tasks. Costs are held as whole
 * thousandths, so a reservation of 1.5 credits adds 1500 and its release takes 1500 off again
 * without rounding drift. Each live reservation also counts as one task, whatever its amount.
 */
#include "run_control/run_control.hpp"

#include <cmath>
#include <limits>

namespace marlix {

std::int64_t credits_to_thousandths(double credits) {
  if (!std::isfinite(credits)) return 0;
  const double scaled = std::round(credits * 1000.0);  // std::round rounds halves away from zero
  // The bound is 2^63, one past the largest 64-bit value; casting a double outside the range is
  // undefined, so both ends are caught first. In range, 0.0625 credits scale to 62.5 and give 63.
  if (scaled >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (scaled <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(scaled);
}

void RunControl::request_force_stop() {
  force_stop_.store(true);
  stop_.store(true);
  force_stops_.fetch_add(1);
  // The flags are set before the wakes run, so a woken watcher already sees the stop. The lock is
  // held throughout: a wake that registers or ends a registration here would deadlock.
  const std::lock_guard lock(wakes_mutex_);
  for (const auto& wake : wakes_) wake();
}

RunControl::StopWake RunControl::wake_on_force_stop(std::function<void()> wake) const {
  const std::lock_guard lock(wakes_mutex_);
  wakes_.push_front(std::move(wake));
  return StopWake(this, wakes_.begin());
}

RunControl::StopWake::~StopWake() {
  if (!owner_) return;
  const std::lock_guard lock(owner_->wakes_mutex_);
  // List iterators stay valid while other entries come and go, so each registration can erase its
  // own.
  owner_->wakes_.erase(entry_);
}

void RunControl::add_saturating(std::int64_t delta) {
  std::int64_t current = in_flight_cost_.load();
  for (;;) {
    std::int64_t next;
    if (__builtin_add_overflow(current, delta, &next)) {
      next = delta > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    // A failed exchange reloads `current`, so the next turn adds to the fresh value and loses no
    // other thread's change.
    if (in_flight_cost_.compare_exchange_weak(current, next)) return;
  }
}

RunControl::CostReservation::CostReservation(RunControl& rc, std::int64_t amount) : rc_(&rc), amount_(amount) {
  rc_->in_flight_tasks_.fetch_add(1);
  rc_->add_saturating(amount_);
}

RunControl::CostReservation::CostReservation(CostReservation&& other) noexcept
    : rc_(other.rc_), amount_(other.amount_) {
  other.rc_ = nullptr;
}

RunControl::CostReservation& RunControl::CostReservation::operator=(CostReservation&& other) noexcept {
  if (this != &other) {
    // The cost held so far is given back first; the other's then changes owner without touching
    // the counters.
    release();
    rc_ = other.rc_;
    amount_ = other.amount_;
    other.rc_ = nullptr;
  }
  return *this;
}

void RunControl::CostReservation::release() {
  if (!rc_) return;
  // Negating INT64_MIN would overflow; releasing it adds the largest magnitude the counter can take.
  rc_->add_saturating(amount_ == std::numeric_limits<std::int64_t>::min() ? std::numeric_limits<std::int64_t>::max()
                                                                          : -amount_);
  rc_->in_flight_tasks_.fetch_sub(1);
  // Clearing the owner makes a second release, or the destructor after one, do nothing.
  rc_ = nullptr;
}

}  // namespace marlix
