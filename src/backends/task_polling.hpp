#pragma once
// The one routine of the two task services "ai521" and "dbgoc": submit a task, then poll it, pausing before each
// poll, until it is "completed" (with the result's address) or "failed", 60 polls in a row fail, or the wait limit
// passes. The services differ only by their settings and the texts of their table.
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backends/outside_request.hpp"
#include "backends/prepare.hpp"
#include "backends/settings.hpp"
#include "diagnostics/sink.hpp"
#include "json/value.hpp"
#include "support/result.hpp"

namespace marlix::backends {

inline constexpr std::string_view kTaskServiceDefaultModel = "Banana-pro-4k-1-1";
inline constexpr unsigned kPollFailureLimit = 60;

struct TaskServiceTexts {
  ServiceProfile profile;
  std::string_view accepted;          // file label, task id
  std::string_view poll_no_response;  // file label, failures, failure description
  std::string_view poll_bad_status;   // file label, status with phrase, failures
  std::string_view progress_line;     // file label, progress, elapsed seconds
  std::string_view completed;         // file label, elapsed seconds
  std::string_view failed;            // failure detail
  std::string_view timed_out;         // elapsed seconds, wait limit in seconds, task id
  std::string_view failure_limit;     // 60, elapsed seconds, task id
};

struct TaskServiceEndpoint {
  std::string origin;  // scheme and host; also named in the accepted entry
  std::string key;
};

boost::asio::awaitable<AddressAnswer> run_task_service_generation(DirectRoute route, DiagnosticsSink& diagnostics,
                                                                  const TaskServiceTexts& service,
                                                                  TaskServiceEndpoint endpoint,
                                                                  OutsideClientRequest request);

// Keys sorted; "image_urls" only with images.
json::Value task_submission_body(const std::string& prompt, const std::string& model, const std::string& ratio,
                                 const std::vector<std::string>& images);

// Replies are JSON values with sorted keys.
std::optional<std::string> outside_task_id(const json::Value& reply);
std::optional<std::string> outside_result_url(const json::Value& reply);
std::string outside_task_error_detail(const json::Value& reply);

}  // namespace marlix::backends
