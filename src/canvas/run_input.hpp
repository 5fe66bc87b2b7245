#pragma once
// The argument `input` of a node run: which document and node, the generation settings, the server connection.
#include <optional>
#include <string>

#include "json/node.hpp"
#include "support/result.hpp"

namespace marlix::canvas {

struct CanvasRunInput {
  std::string canvas_id;
  std::string node_id;
  std::string backend;
  std::string model;
  std::string aspect_ratio;
  std::string cloud_server;
  std::string token;  // a secret: never logged or written into a document
  std::optional<std::string> prompt_override;
};

Status read_record(const json::Node& n, CanvasRunInput& r);

}  // namespace marlix::canvas
