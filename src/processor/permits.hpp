#pragma once
// The two waits of a batch run: the run's concurrency limit (a first-come, first-served semaphore whose permit
// is an RAII object held to the item's end) and the wait for every item task to end.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

namespace marlix::processor {

namespace detail {
// A coroutine parked on a timer that never fires by itself; the one who wakes it cancels the timer on the
// waiter's own executor, so the timer is only ever touched there.
struct Sleeper {
  explicit Sleeper(const boost::asio::any_io_executor& ex);
  boost::asio::steady_timer timer;
  bool woken = false;  // guarded by the owner's mutex
};
void wake(const std::shared_ptr<Sleeper>& sleeper);
boost::asio::awaitable<void> sleep_until_woken(std::shared_ptr<Sleeper> sleeper, std::mutex& mutex);
}  // namespace detail

class Semaphore {
 public:
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }
    void release() {
      if (owner_) std::exchange(owner_, nullptr)->give_back();
    }
    bool held() const { return owner_ != nullptr; }

   private:
    friend class Semaphore;
    explicit Permit(Semaphore* owner) : owner_(owner) {}
    Semaphore* owner_ = nullptr;
  };

  explicit Semaphore(std::size_t permits) : available_(permits) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Waits as long as needed; waiters are served in the order they asked.
  boost::asio::awaitable<Permit> acquire();
  std::size_t available() const;

 private:
  void give_back();

  mutable std::mutex mutex_;
  std::size_t available_;
  std::deque<std::shared_ptr<detail::Sleeper>> waiters_;
};

// Counts tasks that have not ended; `wait` completes once the count is 0 (at once when it is already).
class WaitGroup {
 public:
  void add(std::size_t n = 1);
  void done();
  boost::asio::awaitable<void> wait();

 private:
  std::mutex mutex_;
  std::size_t running_ = 0;
  std::shared_ptr<detail::Sleeper> waiter_;
};

}  // namespace marlix::processor
