#pragma once
// The request view each direct client takes, for one call.
#include <optional>
#include <string>
#include <vector>

#include "gateway/request.hpp"
#include "support/event_sink.hpp"
#include "upload/prepare.hpp"

namespace marlix::net {
class HttpClient;
}

namespace marlix::backends {

struct OutsideClientRequest {
  net::HttpClient* client = nullptr;
  EventSink* progress_sink = nullptr;  // none: no progress line is sent
  std::optional<std::string> input_path;
  std::optional<std::string> mask_path;
  std::string prompt;
  std::string model;  // empty: the service's default
  std::string aspect_ratio;
  std::vector<std::string> reference_urls;  // blank entries skipped, the others sent unchanged
  std::optional<std::string> input_url;     // remembered addresses, used when not blank
  std::optional<std::string> mask_url;
  std::optional<upload::PixelSize> input_size;
  bool refine = false;
};

// The same fields under the same names, as they stand.
inline OutsideClientRequest outside_request_from(const GenerationRequest& r) {
  OutsideClientRequest out;
  out.client = r.client;
  out.progress_sink = r.progress_sink;
  out.input_path = r.input_path;
  out.mask_path = r.mask_path;
  out.prompt = r.prompt;
  out.model = r.model;
  out.aspect_ratio = r.aspect_ratio;
  out.reference_urls = r.reference_urls;
  out.input_url = r.input_url;
  out.mask_url = r.mask_url;
  out.input_size = r.input_size;
  out.refine = r.refine;
  return out;
}

}  // namespace marlix::backends
