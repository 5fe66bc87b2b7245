#pragma once
// A canvas document as the store keeps it between saves: its own fields, and each node and edge as the text it has
// in the document file. The autosave sends the whole document every time while an edit changes a few records, so a
// save reads, checks and writes anew only the records whose text it has not met before.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "canvas/document.hpp"
#include "canvas/validation.hpp"
#include "support/result.hpp"

namespace marlix::canvas {

// A node or an edge as it stands in the pretty document file (write_canvas_node_text), a stretch of `owner`.
struct StoredNode {
  std::shared_ptr<const std::string> owner;
  std::string_view pretty;
  NodeFacts facts;
  // Where in `pretty` the position begins (kPrettyPositionKey): what comes before it is compared as text, the
  // coordinates as numbers.
  std::size_t position_at = 0;
};
// The writer puts a node's position after its params, last but its size, at the indentation of the node's members
// (the params' own members stand deeper, and no string holds a line break).
inline constexpr std::string_view kPrettyPositionKey = ",\n      \"position\": {";
struct StoredEdge {
  std::shared_ptr<const std::string> owner;
  std::string_view pretty;
  CanvasEdge edge;
};

// A record of a document as a save read it: the stored record, and the stretch of the page's text it was read
// from (empty when it was not read from the page's text), which the next save of the page compares byte for byte.
template <class Stored>
struct LaidRecord {
  std::shared_ptr<const Stored> stored;
  std::string_view source;
};

struct CanvasLayout {
  CanvasDocument head;  // every field of the document but `nodes` and `edges`, which stay empty
  std::vector<LaidRecord<StoredNode>> nodes;
  std::vector<LaidRecord<StoredEdge>> edges;
  std::shared_ptr<const std::string> source;  // the text the records' sources are stretches of
};

StoredNode stored_node(const CanvasNode& node);
StoredEdge stored_edge(const CanvasEdge& edge);

// The layout of a document whose records are written anew.
CanvasLayout layout_of(CanvasDocument doc);

// The document of a layout, its records read back from their texts.
Result<CanvasDocument> document_of(const CanvasLayout& layout);

// validate_canvas_document of the layout's document.
Status validate_layout(const CanvasLayout& layout);

// Whether the two hold the same records in the same order: nodes and edges as shared or by their texts, the ones
// whose texts differ by same_canvas_content's rules.
bool same_records(const CanvasLayout& a, const CanvasLayout& b);

// The document file's text (write_canvas_document_text, pretty) in pieces to be written in order; the frame's
// texts are kept in `frame`, which must outlive the pieces.
struct DocumentFrame;
std::vector<std::string_view> pretty_pieces(const CanvasLayout& layout, DocumentFrame& frame);

// The compact text of the document (the history's entries and the save's reply), handed to `sink` piece by piece:
// the frame's texts and each record's in turn, so that the whole need not be put together.
using TextSink = std::function<void(std::string_view)>;
void write_compact_text(const CanvasLayout& layout, const TextSink& sink);
std::string compact_text(const CanvasLayout& layout);

}  // namespace marlix::canvas
