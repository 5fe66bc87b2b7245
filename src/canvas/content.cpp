/*
 * Compares two canvas documents by walking them from the counts down to nodes, edges and the JSON
 * in the node params, and stops at the first difference. Order matters for nodes, edges and array
 * items, but not for object keys.
 */
#include "canvas/content.hpp"

namespace marlix::canvas {
namespace {

// JSON values compared by content: objects by their keys and values whatever their order.
bool same_json(const json::Value& a, const json::Value& b) {
  if (a.is_object() && b.is_object()) {
    // With equal counts and distinct keys, finding each key of a in b is enough; b can have no
    // extra one.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      const auto other = b.find(it.key());
      if (other == b.end() || !same_json(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_json(a[i], b[i])) return false;
    }
    return true;
  }
  // Scalars and values of different kinds, such as an object against an array, end up here.
  return a == b;
}

}  // namespace

bool same_canvas_node(const CanvasNode& a, const CanvasNode& b) {
  if (a.id != b.id || a.kind != b.kind) return false;
  if (a.position.x != b.position.x || a.position.y != b.position.y) return false;
  if (a.size.has_value() != b.size.has_value()) return false;
  // The line above makes sure that b.size is set whenever a.size is.
  if (a.size && (a.size->width != b.size->width || a.size->height != b.size->height)) return false;
  return same_json(a.params, b.params);
}

bool same_canvas_edge(const CanvasEdge& a, const CanvasEdge& b) {
  return a.id == b.id && a.from.node == b.from.node && a.from.port == b.from.port && a.to.node == b.to.node &&
         a.to.port == b.to.port;
}

bool same_canvas_content(const CanvasDocument& a, const CanvasDocument& b) {
  if (a.nodes.size() != b.nodes.size() || a.edges.size() != b.edges.size()) return false;
  for (std::size_t i = 0; i < a.nodes.size(); ++i) {
    if (!same_canvas_node(a.nodes[i], b.nodes[i])) return false;
  }
  for (std::size_t i = 0; i < a.edges.size(); ++i) {
    if (!same_canvas_edge(a.edges[i], b.edges[i])) return false;
  }
  return a.title == b.title;
}

}  // namespace marlix::canvas
