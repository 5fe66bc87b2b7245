#pragma once
// The direct client of "xais": submission, then the wait on the service's event stream (reconnecting until the
// key, a task error, 60 failures in a row or the deadline), then the request for the result's address.
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "backends/outside_request.hpp"
#include "backends/settings.hpp"
#include "diagnostics/sink.hpp"
#include "json/value.hpp"
#include "support/result.hpp"

namespace marlix::backends {

inline constexpr std::string_view kXaisDefaultModel = "Nano_Banana_Pro_4K_0";
inline constexpr unsigned kXaisFailureLimit = 60;

// The result image's address, or the first failure's text; with the uploads made either way.
boost::asio::awaitable<AddressAnswer> run_xais_generation(DirectRoute route, DiagnosticsSink& diagnostics,
                                                          OutsideClientRequest request);

// The submission body: keys sorted; "ref" and "custom_field.input" only with images.
json::Value xais_submission_body(const std::string& prompt, const std::string& model, const std::string& ratio,
                                 const std::vector<std::string>& images);

// The task id of a 200 reply's text, or the failure text.
Result<std::string> xais_task_id(std::string_view reply_text);

// The address in an address reply (a JSON value with sorted keys), or the failure text.
Result<std::string> xais_attachment_address(const json::Value& reply);

struct XaisWait {
  net::HttpClient* client = nullptr;
  EventSink* progress_sink = nullptr;
  bool refine = false;
  std::string label;
  std::string task_id;
  std::string request_id;
};

boost::asio::awaitable<Result<std::string>> wait_for_xais_attachment_key(DirectRoute route,
                                                                         DiagnosticsSink& diagnostics, XaisWait wait);
boost::asio::awaitable<Result<std::string>> fetch_xais_attachment_url(DirectRoute route, DiagnosticsSink& diagnostics,
                                                                      net::HttpClient& client, std::string label,
                                                                      std::string key);

}  // namespace marlix::backends
