/*
 * Starts the threads that drive coroutines and timers, tears them down again, and launches
 * detached tasks on them. Work reaches the workers through the io_context, while blocking jobs and
 * ordered commands go to pools of their own. Exceptions that escape a handler or a detached task
 * end up in the same stderr report, so the process carries on.
 */
#include "runtime/runtime.hpp"

#include <algorithm>
#include <boost/asio/detached.hpp>
#include <cstdio>

namespace marlix::runtime {

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : work_(io_.get_executor()),
      blocking_(blocking_threads ? blocking_threads : std::max(4u, std::thread::hardware_concurrency())),
      lane_thread_(1),
      command_lane_(asio::make_strand(lane_thread_.get_executor())) {
  // A machine with 16 cores gets 8 workers; an unknown core count, reported as 0, gets 2.
  const unsigned n = workers ? workers : std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
  workers_.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    workers_.emplace_back([this] {
      for (;;) {
        try {
          io_.run();
          return;
        } catch (...) {
          // A handler that throws outside a coroutine must not end the worker.
          report_fault("runtime handler", std::current_exception());
        }
      }
    });
  }
}

Runtime::~Runtime() {
  stop();
}

void Runtime::stop() {
  // A second call, such as the destructor's after an explicit stop, finds no workers left to join.
  // It must not run on a worker, which would then join itself.
  work_.reset();
  io_.stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  workers_.clear();
  lane_thread_.stop();
  lane_thread_.join();
  blocking_.stop();
  blocking_.join();
}

void report_fault(std::string_view task_name, std::exception_ptr error) {
  std::string what = "unknown error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  std::fprintf(stderr, "task %.*s ended with a fault: %s\n", static_cast<int>(task_name.size()), task_name.data(),
               what.c_str());
  std::fflush(stderr);
}

void spawn(Runtime& rt, asio::awaitable<void> task, std::string name) {
  asio::co_spawn(rt.executor(), std::move(task), [name = std::move(name)](std::exception_ptr e) {
    if (e) report_fault(name, e);
  });
}

}  // namespace marlix::runtime
