#pragma once
// What the three direct clients share from their entry until the service has answered the submission with 200:
// the start entry, the main image (reused, uploaded, or none), the mask, the image list, the prompt, the notices
// and the submission request. Each service differs only by the values of its profile.
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backends/outside_request.hpp"
#include "backends/settings.hpp"
#include "diagnostics/sink.hpp"
#include "json/value.hpp"
#include "net/http.hpp"
#include "support/result.hpp"

namespace marlix::backends {

struct ServiceProfile {
  std::string_view default_model;  // when the request's model is empty (a model of blanks is kept)
  std::string_view start_event;    // "{svc}_start_file"
  std::string_view detail_event;   // "{svc}_detail": every step entry
  std::string_view progress_event;
  std::string_view submitted_event;
  bool ratio_line = false;               // "\n长宽比:{ratio}" after the prompt
  bool logs_failed_main_upload = false;  // "❌ {} 上传失败: {}" before the failure
  std::string_view submit_notice;        // file label, [origin,] model
  bool notice_names_origin = false;
  std::string_view refused_text;   // HTTP 401-403: status number, reply excerpt
  std::string_view rejected_text;  // any other status but 200
};

inline constexpr std::string_view kTextToImageLabel = "文生图";

struct PreparedTask {
  std::string label;                // file name of the main image, or "文生图"
  std::string model;                // the model in use
  std::string prompt;               // ratio line and mask paragraph included
  std::vector<std::string> images;  // main image, non-blank references, mask last
};

// Steps up to the request body. Fresh uploads go into `uploaded` the moment they exist, so that the client's answer
// reports them even when a later step fails.
boost::asio::awaitable<Result<PreparedTask>> prepare_outside_task(DirectRoute route, DiagnosticsSink& diagnostics,
                                                                  const ServiceProfile& profile,
                                                                  const OutsideClientRequest& request,
                                                                  UploadedAddresses& uploaded);

struct Submission {
  std::string url;           // origin + path
  std::string key;           // the service key, sent as a bearer token only
  std::string origin_shown;  // the origin named in the notice (services that name one)
  json::Value body;
  std::optional<std::string> request_id;  // "x-request-id", third header
};

// The notice, the progress line "{} 正在应用{}策略", then the POST (30 s for the whole exchange). Answers the 200
// reply (its body may have failed to read); every other outcome is the service's failure text.
boost::asio::awaitable<Result<net::Response>> submit_outside_task(DiagnosticsSink& diagnostics,
                                                                  const ServiceProfile& profile,
                                                                  const OutsideClientRequest& request,
                                                                  const PreparedTask& task, Submission submission);

// Step entries: level "info", the service's detail event, empty details.
void record_step(DiagnosticsSink& diagnostics, const ServiceProfile& profile, std::string_view message);

}  // namespace marlix::backends
