#pragma once
// The direct route: requests for the outside services go to the client named by the exact backend identifier.
// The clients register in the table of direct_route.cpp.
#include <boost/asio/awaitable.hpp>
#include <span>
#include <string_view>

#include "backends/settings.hpp"
#include "diagnostics/sink.hpp"
#include "gateway/request.hpp"

namespace marlix {

using OutsideGeneration = boost::asio::awaitable<GenerationOutcome> (*)(backends::DirectRoute, DiagnosticsSink&,
                                                                        GenerationRequest);

struct OutsideBackend {
  std::string_view backend;  // compared exactly, untrimmed
  OutsideGeneration run;
};

std::span<const OutsideBackend> outside_backends();

// An identifier without a client ends as "未知生图后端: {backend}".
boost::asio::awaitable<GenerationOutcome> run_outside_generation(backends::DirectRoute route,
                                                                 DiagnosticsSink& diagnostics,
                                                                 GenerationRequest request);

}  // namespace marlix
