#pragma once
// The one interface through which the batch processor, the single-frame run, the canvas and the asset items ask
// for one finished image: a request in, an outcome out, on either route.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/event_sink.hpp"
#include "support/result.hpp"
#include "upload/prepare.hpp"

namespace marlix::net {
class HttpClient;
}

namespace marlix {

struct GenerationRequest {
  net::HttpClient* client = nullptr;  // the caller's: its user agent and time-outs govern the whole call
  std::string backend;
  std::string cloud_server;
  std::string token;
  std::string output_dir;
  std::string prompt;
  std::string model;
  std::string aspect_ratio;
  EventSink* progress_sink = nullptr;  // none: progress lines are dropped
  // A remembered address of the main image, used instead of uploading `input_path` when not blank.
  std::optional<std::string> input_url;
  std::vector<std::string> reference_urls;
  // A remembered address of the mask: the direct route uses it instead of uploading `mask_path` when not blank.
  std::optional<std::string> mask_url;
  std::optional<std::string> input_path;  // absent: text to image
  // `input_path` already read and fitted for the upload, by a caller that did so while it waited for its start:
  // the server route sends it as it is instead of reading the file again.
  std::optional<upload::PreparedUpload> prepared_input;
  std::optional<std::string> quality;
  std::optional<std::string> moderation;
  std::optional<std::string> mask_path;
  std::optional<upload::PixelSize> input_size;  // the mask is aligned to it
  bool refine = false;
};

// The fresh uploads a call made, reported whether or not the call then succeeded: the caller remembers them for the
// next call, so that a retry does not pay for the same upload again.
struct UploadedAddresses {
  std::optional<std::string> input_url;  // of the request's `input_path`
  std::optional<std::string> mask_url;   // of the request's `mask_path`
};

// What a route answers before anything is downloaded: the result's address or the first failure's text.
struct AddressAnswer {
  Result<std::string> address = fail("");
  UploadedAddresses uploaded;
};

// Never carries an error apart: `saved` tells success, `message` the text either way.
struct GenerationOutcome {
  std::optional<double> credits_cost;
  std::string message;
  std::optional<std::filesystem::path> saved_path;
  std::optional<std::string> task_id;
  std::optional<std::string> result_url;
  UploadedAddresses uploaded;
  bool saved = false;
};

// An outcome that ended before anything was generated: only its failure text.
inline GenerationOutcome failed_outcome(std::string message) {
  GenerationOutcome outcome;
  outcome.message = std::move(message);
  return outcome;
}

}  // namespace marlix
