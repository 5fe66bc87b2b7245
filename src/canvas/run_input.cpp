/*
 * Binds camelCase JSON keys to the members of a run's input, then makes one read whose status is
 * the result.
 */
#include "canvas/run_input.hpp"

#include "json/record.hpp"

namespace marlix::canvas {

Status read_record(const json::Node& n, CanvasRunInput& r) {
  json::RecordReader reader("CanvasRunInput");
  // These keys are the caller's spelling; renaming a member must leave them unchanged.
  reader.field("canvasId", r.canvas_id)
      .field("nodeId", r.node_id)
      .field("backend", r.backend)
      .field("model", r.model)
      .field("aspectRatio", r.aspect_ratio)
      .field("cloudServer", r.cloud_server)
      .field("token", r.token)
      .field("promptOverride", r.prompt_override);
  return reader.read(n);
}

}  // namespace marlix::canvas
