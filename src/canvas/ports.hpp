#pragma once
// The ports of the nine canvas node kinds: at most one output, a fixed set of inputs, each carrying one data kind.
// Names are matched exactly, case included.
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace marlix::canvas {

enum class DataKind { Text, Image, Mask, Video };

// "text", "image", "mask" or "video".
std::string_view data_kind_name(DataKind kind);

struct Port {
  std::string_view name;
  DataKind data;
};

struct NodeKindPorts {
  std::string_view kind;
  std::optional<Port> output;
  std::span<const Port> inputs;
  // Every input port of a result node counts as one and the same input: it takes at most one edge in all.
  bool inputs_share_one_edge = false;
};

// The table entry of a node kind, or null for a kind that is not one of the nine.
const NodeKindPorts* find_node_kind(std::string_view kind);

// The position of `port` among the kind's inputs, or none when the kind has no such input.
std::optional<std::size_t> input_port_index(const NodeKindPorts& kind, std::string_view port);

// The data kind of a (node kind, port name) pair, output and input ports alike; none when the table lists no such
// pair.
std::optional<std::string_view> canvas_port_kind(std::string_view node_kind, std::string_view port);

}  // namespace marlix::canvas
