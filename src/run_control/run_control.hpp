#pragma once
// The two stop flags of batch runs and the running cost of billed tasks that have not ended.
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <utility>

namespace marlix {

// Credits × 1000, rounded half away from zero, saturating at the ends of the 64-bit range (non-finite → 0).
std::int64_t credits_to_thousandths(double credits);

class RunControl {
 public:
  void request_stop() { stop_.store(true); }
  void request_force_stop();
  // At the start of each batch run.
  void clear_stop_flags() {
    stop_.store(false);
    force_stop_.store(false);
  }
  bool stop_requested() const { return stop_.load(); }
  bool force_stop_requested() const { return force_stop_.load(); }
  // How many forced stops were ever requested. Work outside batch runs compares it with its value at its own
  // start: the batch flag stays set until the next batch begins and would end every later run.
  std::uint64_t force_stop_count() const { return force_stops_.load(); }

  // Tells a waiting watcher at once when a forced stop is requested, so that it need not wait for its next look.
  // `wake` runs on the requesting thread and must not block; it is not called once the registration has ended.
  class StopWake {
   public:
    StopWake() = default;
    StopWake(StopWake&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), entry_(other.entry_) {}
    StopWake& operator=(StopWake&&) = delete;
    StopWake(const StopWake&) = delete;
    StopWake& operator=(const StopWake&) = delete;
    ~StopWake();

   private:
    friend class RunControl;
    StopWake(const RunControl* owner, std::list<std::function<void()>>::iterator entry)
        : owner_(owner), entry_(entry) {}
    const RunControl* owner_ = nullptr;
    std::list<std::function<void()>>::iterator entry_;
  };
  StopWake wake_on_force_stop(std::function<void()> wake) const;

  std::int64_t in_flight_thousandths() const { return in_flight_cost_.load(); }
  double in_flight_credits() const { return static_cast<double>(in_flight_cost_.load()) / 1000.0; }
  // Billed tasks whose cost is held: one per live reservation.
  std::int64_t in_flight_task_count() const { return in_flight_tasks_.load(); }

  // Holds a billed task's cost in the running cost until it is destroyed, on every path out of the task.
  class CostReservation {
   public:
    CostReservation() = default;
    CostReservation(RunControl& rc, std::int64_t amount);
    CostReservation(CostReservation&& other) noexcept;
    CostReservation& operator=(CostReservation&& other) noexcept;
    ~CostReservation() { release(); }
    void release();
    std::int64_t amount() const { return amount_; }
    // Held until released, also with an amount of 0 (a billed task whose cost rounds to nothing is still a task).
    bool counted() const { return rc_ != nullptr; }

   private:
    RunControl* rc_ = nullptr;
    std::int64_t amount_ = 0;
  };

  CostReservation reserve_cost(double credits) { return CostReservation(*this, credits_to_thousandths(credits)); }

 private:
  void add_saturating(std::int64_t delta);

  std::atomic<bool> stop_{false};
  std::atomic<bool> force_stop_{false};
  std::atomic<std::int64_t> in_flight_cost_{0};
  std::atomic<std::uint64_t> force_stops_{0};
  std::atomic<std::int64_t> in_flight_tasks_{0};
  // The watchers' wakes: registering one changes no flag, so a watcher holding the control as const may.
  mutable std::mutex wakes_mutex_;
  mutable std::list<std::function<void()>> wakes_;
};

}  // namespace marlix
