#include "generation_client/direct_route.hpp"

#include <string>

namespace marlix {

std::span<const OutsideBackend> outside_backends() {
  // The clients of "xais_async", "ai521_async" and "dbgoc_async" join here.
  static constexpr OutsideBackend kNone[1] = {{"", nullptr}};
  return std::span<const OutsideBackend>(kNone, 0);
}

boost::asio::awaitable<GenerationOutcome> run_outside_generation(Core& core, DiagnosticsSink& diagnostics,
                                                                 GenerationRequest request) {
  for (const OutsideBackend& b : outside_backends()) {
    if (b.backend == request.backend) co_return co_await b.run(core, diagnostics, std::move(request));
  }
  GenerationOutcome outcome;
  outcome.message = "未知生图后端: " + request.backend;
  co_return outcome;
}

}  // namespace marlix
