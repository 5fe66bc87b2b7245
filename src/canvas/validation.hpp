#pragma once
// The checks every canvas document passes on its way from text to document and back, and the two checked entry
// points that every caller uses.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "canvas/document.hpp"
#include "support/result.hpp"

namespace marlix::canvas {

// Runs the checks in their fixed order and gives the message of the first that fails. Changes nothing.
Status validate_canvas_document(const CanvasDocument& doc);

// What the checks read of a node: all of it but its params.
struct NodeFacts {
  std::string id;
  std::string kind;
  CanvasPoint position;
  std::optional<CanvasSize> size;
};

// The same checks over the parts they read: the format tag, the id, and the nodes and edges in document order.
Status validate_canvas_parts(std::string_view v, std::string_view id, const std::vector<const NodeFacts*>& nodes,
                             const std::vector<const CanvasEdge*>& edges);

// Reads, then checks. A reading fault reads "画布文档解析失败: {fault}"; a failed check gives its bare message.
Result<CanvasDocument> parse_canvas_document(std::string_view text);

// Checks, then writes the pretty form. A document that fails a check is never written.
Result<std::string> serialize_canvas_document(const CanvasDocument& doc);

// The cycle search over successor lists (node indices, edges in document order): the first node in document order
// from which a cycle can be reached, or none. Keeps its own stack, so a chain as long as the node list cannot
// exhaust the thread's stack; visits every node and edge at most once.
std::optional<std::size_t> check_canvas_cycles(const std::vector<std::vector<std::size_t>>& successors);

}  // namespace marlix::canvas
