#pragma once
// The comparison that decides whether a save needs a history entry: nodes, edges and title.
#include "canvas/document.hpp"

namespace marlix::canvas {

// Ids, kinds, positions and sizes equal, params equal as JSON values (objects whatever the order of their keys).
bool same_canvas_node(const CanvasNode& a, const CanvasNode& b);
bool same_canvas_edge(const CanvasEdge& a, const CanvasEdge& b);
// The nodes and the edges pairwise in order, and the title.
bool same_canvas_content(const CanvasDocument& a, const CanvasDocument& b);

}  // namespace marlix::canvas
