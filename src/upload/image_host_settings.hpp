#pragma once
// Where the three public image hosts live and the keys two of them take. Values come from the core's own settings
// (never from the source or the page-readable configuration) and never appear in texts or diagnostics.
#include <string>

namespace marlix::upload {

struct ImageHostSettings {
  std::string toapis_origin;       // scheme and host, no trailing "/"
  std::string toapis_api_key;      // sent as a bearer token
  std::string image_host_origin;   // its host name labels the channel
  std::string image_host_api_key;  // sent as the form field "key"
  std::string file_host_origin;    // anonymous: no key
};

}  // namespace marlix::upload
