/*
 * Decides whether a canvas document is well formed, and refuses to parse or serialize one that is
 * not. Both validators feed one shared template through accessors, so a whole document and its
 * separate parts meet the same rules. Nodes are checked and indexed by id first, edges are
 * resolved against that index, and the successor lists they build go to the cycle search last. The
 * first failure ends the checks, so their order decides which message the caller sees.
 */
#include "canvas/validation.hpp"

#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "canvas/ports.hpp"
#include "support/text.hpp"

namespace marlix::canvas {
namespace {

std::string concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

bool positive_finite(double v) {
  return std::isfinite(v) && v > 0;
}

// The index is the node's place in document order and doubles as its number in the successor lists
// and input keys. The kind is stored after its null check, so the edge pass can dereference it.
struct NodeEntry {
  std::size_t index;
  const NodeKindPorts* kind;
};

}  // namespace

// Depth-first search: a node is OnPath while its frame is on the stack and Finished once its
// successors are used up. With edges 0 to 1, 1 to 2 and 2 to 1, the search from 0 meets 1 while it
// is OnPath and returns 0, the start, although the loop is 1 and 2. Successor values must be below
// successors.size().
std::optional<std::size_t> check_canvas_cycles(const std::vector<std::vector<std::size_t>>& successors) {
  enum class Mark : std::uint8_t { Unvisited, OnPath, Finished };
  std::vector<Mark> marks(successors.size(), Mark::Unvisited);
  struct Frame {
    std::size_t node;
    std::size_t next;  // the next successor to follow
  };
  std::vector<Frame> path;
  for (std::size_t start = 0; start < successors.size(); ++start) {
    if (marks[start] == Mark::Finished) continue;
    marks[start] = Mark::OnPath;
    path.push_back({start, 0});
    while (!path.empty()) {
      Frame& top = path.back();
      const auto& next_nodes = successors[top.node];
      if (top.next == next_nodes.size()) {
        marks[top.node] = Mark::Finished;
        path.pop_back();
        continue;
      }
      // The counter moves on before the push below, which can reallocate the stack and leave `top`
      // dangling.
      const std::size_t next = next_nodes[top.next++];
      if (marks[next] == Mark::OnPath) return start;
      if (marks[next] == Mark::Unvisited) {
        marks[next] = Mark::OnPath;
        path.push_back({next, 0});
      }
    }
  }
  return std::nullopt;
}

namespace {

// The checks over what they read: `node_at(i)` and `edge_at(i)` give the i-th node (its id, kind, position and size)
// and edge in document order.
template <class NodeAt, class EdgeAt>
Status check_parts(std::string_view v, std::string_view id, std::size_t node_count, NodeAt node_at,
                   std::size_t edge_count, EdgeAt edge_at) {
  if (v != kCanvasFormatTag) {
    return fail(concat({"不支持的画布文档版本: ", v, "（当前支持 ", kCanvasFormatTag, "）"}));
  }
  if (text::is_blank(id)) return fail("画布文档 id 不能为空");

  // The keys are views into the ids behind node_at, so that accessor must return a reference to
  // storage that outlives the checks, not a temporary.
  std::unordered_map<std::string_view, NodeEntry> nodes;
  nodes.reserve(node_count);
  for (std::size_t i = 0; i < node_count; ++i) {
    const auto& node = node_at(i);
    if (!std::isfinite(node.position.x) || !std::isfinite(node.position.y)) return fail("节点位置无效");
    if (node.size && (!positive_finite(node.size->width) || !positive_finite(node.size->height))) {
      return fail("节点尺寸无效");
    }
    if (text::is_blank(node.id)) return fail("节点 id 不能为空");
    const NodeKindPorts* kind = find_node_kind(node.kind);
    if (!kind) return fail("未知节点类型: " + std::string(node.kind));
    if (!nodes.try_emplace(node.id, NodeEntry{i, kind}).second) return fail("节点 id 重复: " + std::string(node.id));
  }

  std::unordered_set<std::string_view> edge_ids;
  edge_ids.reserve(edge_count);
  // An input is its node's index and the port's place among the node's inputs (one place for a result node).
  std::unordered_set<std::uint64_t> taken_inputs;
  taken_inputs.reserve(edge_count);
  std::vector<std::vector<std::size_t>> successors(node_count);
  for (std::size_t e = 0; e < edge_count; ++e) {
    const CanvasEdge& edge = edge_at(e);
    if (text::is_blank(edge.id)) return fail("连线 id 不能为空");
    if (!edge_ids.insert(edge.id).second) return fail("连线 id 重复: " + edge.id);
    const auto from = nodes.find(edge.from.node);
    if (from == nodes.end()) return fail(concat({"连线 ", edge.id, " 起点节点不存在: ", edge.from.node}));
    const auto to = nodes.find(edge.to.node);
    if (to == nodes.end()) return fail(concat({"连线 ", edge.id, " 终点节点不存在: ", edge.to.node}));
    const NodeKindPorts& from_kind = *from->second.kind;
    const NodeKindPorts& to_kind = *to->second.kind;
    if (!from_kind.output || from_kind.output->name != edge.from.port) {
      return fail(concat({"连线 ", edge.id, " 起点端口无效: ", edge.from.node, ".", edge.from.port}));
    }
    const auto input = input_port_index(to_kind, edge.to.port);
    if (!input) return fail(concat({"连线 ", edge.id, " 终点端口无效: ", edge.to.node, ".", edge.to.port}));
    const DataKind out_data = from_kind.output->data;
    const DataKind in_data = to_kind.inputs[*input].data;
    if (out_data != in_data) {
      return fail(
          concat({"连线 ", edge.id, " 端口类型不匹配: ", data_kind_name(out_data), " -> ", data_kind_name(in_data)}));
    }
    // With separate inputs, node 2 and input 1 give 2 * 8 + 1 = 17; the place must stay below 8,
    // or it would run into the next node's keys. When the inputs share one edge they all map to
    // place 0, so a second edge is refused even at a different port.
    const std::uint64_t place = to_kind.inputs_share_one_edge ? 0 : *input;
    const std::uint64_t input_key = static_cast<std::uint64_t>(to->second.index) * 8 + place;
    if (!taken_inputs.insert(input_key).second) {
      return fail(concat({"输入端口被重复连线: ", edge.to.node, ".", edge.to.port}));
    }
    // Two edges between the same nodes list the target twice; the search finds it Finished the
    // second time and passes over it.
    successors[from->second.index].push_back(to->second.index);
  }

  if (const auto start = check_canvas_cycles(successors)) {
    return fail("画布连线存在环（以节点 " + std::string(node_at(*start).id) + " 为起点）");
  }
  return ok();
}

}  // namespace

Status validate_canvas_document(const CanvasDocument& doc) {
  return check_parts(
      doc.v, doc.id, doc.nodes.size(), [&](std::size_t i) -> const CanvasNode& { return doc.nodes[i]; },
      doc.edges.size(), [&](std::size_t i) -> const CanvasEdge& { return doc.edges[i]; });
}

// The pointers are dereferenced unchecked, so none may be null and their targets must live until
// the call returns.
Status validate_canvas_parts(std::string_view v, std::string_view id, const std::vector<const NodeFacts*>& nodes,
                             const std::vector<const CanvasEdge*>& edges) {
  return check_parts(
      v, id, nodes.size(), [&](std::size_t i) -> const NodeFacts& { return *nodes[i]; }, edges.size(),
      [&](std::size_t i) -> const CanvasEdge& { return *edges[i]; });
}

Result<CanvasDocument> parse_canvas_document(std::string_view text) {
  auto doc = read_canvas_document(text);
  if (!doc) return fail("画布文档解析失败: " + doc.error());
  if (auto st = validate_canvas_document(*doc); !st) return fail(st.error());
  return doc;
}

Result<std::string> serialize_canvas_document(const CanvasDocument& doc) {
  if (auto st = validate_canvas_document(doc); !st) return fail(st.error());
  auto text = write_canvas_document(doc);
  if (!text) return fail("画布文档序列化失败: " + text.error());
  return text;
}

}  // namespace marlix::canvas
