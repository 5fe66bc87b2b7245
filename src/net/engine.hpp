#pragma once
// The process's one HTTP engine: a thread that owns the libcurl multi handle and every easy handle. Nothing else
// touches curl; requests are handed over and their completions posted back to the caller's executor.
#include <memory>

namespace marlix::net {

namespace detail {
struct EngineImpl;
}

class HttpEngine {
 public:
  HttpEngine();
  // Completes every transfer still running as aborted, then ends the thread.
  ~HttpEngine();
  HttpEngine(const HttpEngine&) = delete;
  HttpEngine& operator=(const HttpEngine&) = delete;

  detail::EngineImpl& impl() { return *impl_; }

 private:
  std::unique_ptr<detail::EngineImpl> impl_;
};

}  // namespace marlix::net
