#pragma once
// The asynchronous runtime: one io_context run by a small pool of workers for coroutines and timers, and a
// separate pool for blocking work (SQLite, images, big copies, waiting on a dialog) so that the workers stay free.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace marlix::runtime {

namespace asio = boost::asio;

class Runtime {
 public:
  // 0 chooses from the machine's core count.
  explicit Runtime(unsigned workers = 0, unsigned blocking_threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context::executor_type executor() { return io_.get_executor(); }
  asio::io_context& io() { return io_; }
  asio::thread_pool& blocking_pool() { return blocking_; }
  // One lane whose jobs run one after another in the order they were posted: short commands whose work grows with
  // their input run here, off the event-loop thread, still one at a time among themselves. It has a thread of its
  // own: on the blocking pool a command would wait behind whatever blocking work (held dialogs, a batch's writes)
  // had taken every thread.
  asio::strand<asio::thread_pool::executor_type>& command_lane() { return command_lane_; }

  // Ends the workers; running coroutines are abandoned.
  void stop();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool blocking_;
  asio::thread_pool lane_thread_;
  asio::strand<asio::thread_pool::executor_type> command_lane_;
  std::vector<std::thread> workers_;
};

// Writes one line about a task that ended with an exception; the process goes on.
void report_fault(std::string_view task_name, std::exception_ptr error);

// Starts `task` detached. A fault ends only that task and is reported.
void spawn(Runtime& rt, asio::awaitable<void> task, std::string name);

// Runs `fn` on the blocking pool and resumes the caller on its own executor with the result (or its exception).
// Initiated as a plain asynchronous operation, not a spawned coroutine: no closure is built inside a co_await (which
// g++ 12 destroys twice) and no coroutine frame is allocated for it. The result type must be default-constructible.
template <class F>
asio::awaitable<std::invoke_result_t<F>> blocking(Runtime& rt, F fn) {
  using R = std::invoke_result_t<F>;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, R)>(
      [&rt](auto handler, F f) {
        asio::post(rt.blocking_pool(), [h = std::move(handler), f = std::move(f)]() mutable {
          std::exception_ptr error;
          R result{};
          try {
            result = f();
          } catch (...) {
            error = std::current_exception();
          }
          auto ex = asio::get_associated_executor(h);
          asio::dispatch(ex, [h = std::move(h), error, result = std::move(result)]() mutable {
            std::move(h)(error, std::move(result));
          });
        });
      },
      asio::use_awaitable, std::move(fn));
}

}  // namespace marlix::runtime
