#pragma once
// Canvas documents straight between text and records, without the intermediate JSON trees: a save of a large
// canvas otherwise spends most of its time building and dropping them.
#include <optional>
#include <string>
#include <string_view>

#include "canvas/document.hpp"

namespace marlix::canvas {

// The document of `text` when it lies within what this reader takes: an object of the document's own keys (each
// once, none unknown, keys without escapes), every record an object of its own keys, strings in valid UTF-8
// without control characters or surrogate escapes, objects inside `params` and `default` without repeated keys,
// nesting well within the full reader's limit. Such a text gives exactly the record the full reader gives. None
// for any other text, valid or not: the full reader then reads it and gives its fault.
std::optional<CanvasDocument> read_canvas_document_directly(std::string_view text);

// Exactly the text the JSON writer makes of `canvas_document_to_value(doc)`: the pretty form or the compact one.
std::string write_canvas_document_text(const CanvasDocument& doc, bool pretty);

// A document's text written from record texts made apart (a save writes anew only the records that changed):
// `before_nodes`, then each node's text, each after `first_record` or, from the second on, `next_record`, then
// `between`, the edges the same way, and `after_edges`. The record texts are those of write_canvas_node_text and
// write_canvas_edge_text in the same form; the whole is exactly write_canvas_document_text of the document.
struct DocumentFrame {
  std::string before_nodes;
  std::string between;
  std::string after_edges;
};
DocumentFrame write_canvas_document_frame(const CanvasDocument& head, bool has_nodes, bool has_edges, bool pretty);
inline constexpr std::string_view kPrettyFirstRecord = "\n    ";
inline constexpr std::string_view kPrettyNextRecord = ",\n    ";
inline constexpr std::string_view kCompactFirstRecord = "";
inline constexpr std::string_view kCompactNextRecord = ",";

// One node or edge as it stands in a document's list; the pretty form at the list's indentation.
std::string write_canvas_node_text(const CanvasNode& node, bool pretty);
std::string write_canvas_edge_text(const CanvasEdge& edge, bool pretty);

// Appends the compact form of a pretty text of this writer (a whole document or a record): its white space
// between tokens left out.
void append_compact_canvas_text(std::string& out, std::string_view pretty);

}  // namespace marlix::canvas
