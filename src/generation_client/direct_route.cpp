/*
 * Maps a backend identifier to the coroutine that serves it and awaits the matching entry, or
 * answers a failed outcome when no entry matches.
 */
#include "generation_client/direct_route.hpp"

#include <array>
#include <string>

#include "backends/mod.hpp"

namespace marlix {

std::span<const OutsideBackend> outside_backends() {
  static constexpr std::array<OutsideBackend, 3> kBackends{{
      {"xais_async", backends::dispatch_xais_async},
      {"ai521_async", backends::dispatch_ai521_async},
      {"dbgoc_async", backends::dispatch_dbgoc_async},
  }};
  return kBackends;
}

boost::asio::awaitable<GenerationOutcome> run_outside_generation(backends::DirectRoute route,
                                                                 DiagnosticsSink& diagnostics,
                                                                 GenerationRequest request) {
  for (const OutsideBackend& b : outside_backends()) {
    // The entry lives in a static table, so `b` stays valid while this coroutine is suspended; the
    // backend is compared before the request is moved away.
    if (b.backend == request.backend) co_return co_await b.run(route, diagnostics, std::move(request));
  }
  co_return failed_outcome("未知生图后端: " + request.backend);
}

}  // namespace marlix
