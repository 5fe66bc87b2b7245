#pragma once
// The direct route's dispatch: the client of the service named by the exact backend identifier returns the result's
// address, which is downloaded and saved atomically beside the caller's work.
#include <boost/asio/awaitable.hpp>
#include <span>
#include <string>
#include <string_view>

#include "backends/outside_request.hpp"
#include "backends/settings.hpp"
#include "diagnostics/sink.hpp"
#include "gateway/request.hpp"
#include "support/result.hpp"

namespace marlix::backends {

using OutsideClient = boost::asio::awaitable<AddressAnswer> (*)(DirectRoute, DiagnosticsSink&, OutsideClientRequest);

struct OutsideClientEntry {
  std::string_view backend;  // compared byte for byte
  OutsideClient client;
};

// "xais_async", "ai521_async", "dbgoc_async" and their clients.
std::span<const OutsideClientEntry> outside_clients();
// The client of exactly this identifier (no trimming, case counts), or none.
OutsideClient find_outside_client(std::string_view backend);

// Client, download (300 s), save; every failure is an outcome with `saved` false. One per service.
boost::asio::awaitable<GenerationOutcome> dispatch_xais_async(DirectRoute route, DiagnosticsSink& diagnostics,
                                                              GenerationRequest request);
boost::asio::awaitable<GenerationOutcome> dispatch_ai521_async(DirectRoute route, DiagnosticsSink& diagnostics,
                                                               GenerationRequest request);
boost::asio::awaitable<GenerationOutcome> dispatch_dbgoc_async(DirectRoute route, DiagnosticsSink& diagnostics,
                                                               GenerationRequest request);

// From the bytes (JPEG, PNG, WebP of at least 13 bytes; no video signature), else xais ".jpg", the task services
// the content type's extension or ".png".
std::string direct_result_extension(std::string_view bytes, bool xais, std::string_view content_type);

}  // namespace marlix::backends
