#pragma once
// A blocking HTTP client for tests (libcurl easy interface).
#include <map>
#include <string>
#include <vector>

namespace marlix::testing {

struct HttpResponse {
  long status = 0;  // 0 when the request did not complete
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string error;                           // transport failure
};

HttpResponse http_request(const std::string& method, const std::string& url,
                          const std::vector<std::string>& headers = {}, const std::string& body = {},
                          long timeout_ms = 30000);

}  // namespace marlix::testing
