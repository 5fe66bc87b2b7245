#pragma once
// The one interface through which the batch processor, the single-frame run, the canvas and the asset items ask
// for one finished image: a request in, an outcome out, on either route.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/event_sink.hpp"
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
  // In: a remembered address of the main image (used instead of uploading when not blank). Out: the address of a
  // fresh upload of `input_path`. The slot is the caller's; no slot means nothing remembered and nothing kept.
  std::optional<std::string>* input_url = nullptr;
  std::vector<std::string> reference_urls;
  std::optional<std::string>* mask_url = nullptr;  // out: the address of the uploaded mask
  std::optional<std::string> input_path;           // absent: text to image
  std::optional<std::string> quality;
  std::optional<std::string> moderation;
  std::optional<std::string> mask_path;
  std::optional<upload::PixelSize> input_size;  // the mask is aligned to it
  bool refine = false;
};

// Never carries an error apart: `saved` tells success, `message` the text either way.
struct GenerationOutcome {
  std::optional<double> credits_cost;
  std::string message;
  std::optional<std::filesystem::path> saved_path;
  std::optional<std::string> task_id;
  std::optional<std::string> result_url;
  bool saved = false;
};

}  // namespace marlix
