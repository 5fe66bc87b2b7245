#pragma once
// Public addresses for local images: one prepared file goes to the first of three image hosts that takes it
// (ToAPIs, the keyed image host, the anonymous file host), one request each, no retries, no pauses.
#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "diagnostics/sink.hpp"
#include "net/client.hpp"
#include "support/result.hpp"
#include "upload/image_host_settings.hpp"
#include "upload/prepare.hpp"

namespace marlix::upload {

// The version of remembered uploads that carry a trustworthy size; the upload reports it as "cache_version".
inline constexpr std::int64_t kUploadCacheVersion = 2;

// The address from the first channel that accepted the file, or every channel's failure, "{label}: {text}",
// joined with " | " in channel order. Abandoning the call drops the request in flight and tries nothing further.
boost::asio::awaitable<Result<std::string>> upload_to_image_hosts(ImageHostSettings settings, net::HttpClient& client,
                                                                  DiagnosticsSink& diagnostics,
                                                                  const PreparedUpload& upload);

// The host name of an origin, without user information and port ("http://127.0.0.2:43553" → "127.0.0.2"); the
// origin itself when it names no host.
std::string host_label(std::string_view origin);

}  // namespace marlix::upload
