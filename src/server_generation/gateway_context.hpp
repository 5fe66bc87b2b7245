#pragma once
// What every step of the gateway borrows from its caller besides the request: the blocking pool for image and file
// work, and the diagnostics log.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <type_traits>

#include "runtime/runtime.hpp"
#include "diagnostics/sink.hpp"

namespace marlix {

struct GatewayContext {
  runtime::Runtime& runtime;
  DiagnosticsSink& diagnostics;
};

// Runs `fn` on the blocking pool and resumes the caller on its own executor. Unlike a spawned coroutine, this keeps
// g++ 12 from warning about the coroutine frame's allocator.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> on_blocking_pool(runtime::Runtime& rt, F fn) {
  namespace asio = boost::asio;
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

}  // namespace marlix
