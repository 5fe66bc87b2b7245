#include "canvas/layout.hpp"

#include <utility>

#include "canvas/content.hpp"
#include "canvas/direct_reader.hpp"
#include "canvas/document_text.hpp"

namespace marlix::canvas {
namespace {

// The records' texts and their frame, each record after its separator.
template <class Records, class Text>
void add_records(std::vector<std::string_view>& pieces, const Records& records, Text text, std::string_view first,
                 std::string_view next) {
  for (std::size_t i = 0; i < records.size(); ++i) {
    pieces.push_back(i == 0 ? first : next);
    pieces.push_back(text(records[i]));
  }
}

// A record read back from its pretty text, which the store wrote.
std::optional<CanvasNode> read_node(const StoredNode& stored) {
  CanvasNode node;
  DirectReader reader(stored.pretty);
  if (reader.node(node) && reader.at_end()) return node;
  auto doc =
      read_canvas_document(R"({"v":"","id":"","title":"","nodes":[)" + std::string(stored.pretty) + R"(],"edges":[]})");
  if (!doc || doc->nodes.size() != 1) return std::nullopt;
  return std::move(doc->nodes.front());
}

bool same_node_text(const LaidRecord<StoredNode>& a, const LaidRecord<StoredNode>& b) {
  if (a.stored == b.stored || a.stored->pretty == b.stored->pretty) return true;
  // Different texts may still hold equal records (an integer and a float of one value in params).
  const auto x = read_node(*a.stored);
  const auto y = read_node(*b.stored);
  return x && y && same_canvas_node(*x, *y);
}

}  // namespace

StoredNode stored_node(const CanvasNode& node) {
  auto text = std::make_shared<const std::string>(write_canvas_node_text(node, true));
  StoredNode out{text, *text, NodeFacts{node.id, node.kind, node.position, node.size}, 0};
  out.position_at = out.pretty.rfind(kPrettyPositionKey);
  return out;
}

StoredEdge stored_edge(const CanvasEdge& edge) {
  auto text = std::make_shared<const std::string>(write_canvas_edge_text(edge, true));
  return StoredEdge{text, *text, edge};
}

CanvasLayout layout_of(CanvasDocument doc) {
  CanvasLayout layout;
  layout.nodes.reserve(doc.nodes.size());
  for (const auto& node : doc.nodes)
    layout.nodes.push_back({std::make_shared<const StoredNode>(stored_node(node)), {}});
  layout.edges.reserve(doc.edges.size());
  for (const auto& edge : doc.edges)
    layout.edges.push_back({std::make_shared<const StoredEdge>(stored_edge(edge)), {}});
  doc.nodes.clear();
  doc.edges.clear();
  layout.head = std::move(doc);
  return layout;
}

Result<CanvasDocument> document_of(const CanvasLayout& layout) {
  CanvasDocument doc = layout.head;
  doc.nodes.reserve(layout.nodes.size());
  for (const auto& n : layout.nodes) {
    auto node = read_node(*n.stored);
    if (!node) return fail("画布文档解析失败: " + std::string(n.stored->pretty.substr(0, 80)));
    doc.nodes.push_back(std::move(*node));
  }
  doc.edges.reserve(layout.edges.size());
  for (const auto& e : layout.edges) doc.edges.push_back(e.stored->edge);
  return doc;
}

Status validate_layout(const CanvasLayout& layout) {
  std::vector<const NodeFacts*> nodes;
  nodes.reserve(layout.nodes.size());
  for (const auto& n : layout.nodes) nodes.push_back(&n.stored->facts);
  std::vector<const CanvasEdge*> edges;
  edges.reserve(layout.edges.size());
  for (const auto& e : layout.edges) edges.push_back(&e.stored->edge);
  return validate_canvas_parts(layout.head.v, layout.head.id, nodes, edges);
}

bool same_records(const CanvasLayout& a, const CanvasLayout& b) {
  if (a.nodes.size() != b.nodes.size() || a.edges.size() != b.edges.size()) return false;
  for (std::size_t i = 0; i < a.nodes.size(); ++i) {
    if (!same_node_text(a.nodes[i], b.nodes[i])) return false;
  }
  for (std::size_t i = 0; i < a.edges.size(); ++i) {
    if (!same_canvas_edge(a.edges[i].stored->edge, b.edges[i].stored->edge)) return false;
  }
  return true;
}

std::vector<std::string_view> pretty_pieces(const CanvasLayout& layout, DocumentFrame& frame) {
  frame = write_canvas_document_frame(layout.head, !layout.nodes.empty(), !layout.edges.empty(), true);
  std::vector<std::string_view> pieces;
  pieces.reserve(2 * (layout.nodes.size() + layout.edges.size()) + 3);
  pieces.emplace_back(frame.before_nodes);
  add_records(
      pieces, layout.nodes, [](const auto& r) { return r.stored->pretty; }, kPrettyFirstRecord, kPrettyNextRecord);
  pieces.emplace_back(frame.between);
  add_records(
      pieces, layout.edges, [](const auto& r) { return r.stored->pretty; }, kPrettyFirstRecord, kPrettyNextRecord);
  pieces.emplace_back(frame.after_edges);
  return pieces;
}

void write_compact_text(const CanvasLayout& layout, const TextSink& sink) {
  const DocumentFrame frame =
      write_canvas_document_frame(layout.head, !layout.nodes.empty(), !layout.edges.empty(), false);
  std::string record;
  const auto records = [&](const auto& list) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) sink(kCompactNextRecord);
      record.clear();
      append_compact_canvas_text(record, list[i].stored->pretty);
      sink(record);
    }
  };
  sink(frame.before_nodes);
  records(layout.nodes);
  sink(frame.between);
  records(layout.edges);
  sink(frame.after_edges);
}

std::string compact_text(const CanvasLayout& layout) {
  std::size_t size = 256;
  for (const auto& n : layout.nodes) size += n.stored->pretty.size();
  for (const auto& e : layout.edges) size += e.stored->pretty.size();
  std::string out;
  out.reserve(size);
  write_compact_text(layout, [&out](std::string_view piece) { out += piece; });
  return out;
}

}  // namespace marlix::canvas
