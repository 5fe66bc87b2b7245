#pragma once
// The canvas document "marlix-canvas.v0": its records, how they are read from JSON text and written back.
// Reading checks only the JSON shape; everything a document must satisfy beyond it lives in validation.hpp, and
// callers go through `parse_canvas_document` / `serialize_canvas_document` there.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/node.hpp"
#include "json/value.hpp"
#include "support/result.hpp"

namespace marlix::canvas {

inline constexpr std::string_view kCanvasFormatTag = "marlix-canvas.v0";

struct CanvasPoint {
  double x = 0;
  double y = 0;
};

struct CanvasSize {
  double width = 0;
  double height = 0;
};

struct CanvasNode {
  std::string id;
  std::string kind;
  // Free-form settings and the record of the latest run; integers stay integers, floats stay floats.
  json::Value params = json::Value::object();
  CanvasPoint position;
  std::optional<CanvasSize> size;
};

struct CanvasEndpoint {
  std::string node;
  std::string port;
};

struct CanvasEdge {
  std::string id;
  CanvasEndpoint from;  // always an output port
  CanvasEndpoint to;    // always an input port
};

struct CanvasAsset {
  std::string id;
  std::string kind;
  std::string src;
};

struct CanvasVariable {
  std::string name;
  std::optional<json::Value> default_value;  // the key `default`; null reads as none
};

struct CanvasDocument {
  std::string v;
  std::string id;
  std::string title;
  std::vector<CanvasNode> nodes;
  std::vector<CanvasEdge> edges;
  std::vector<CanvasAsset> assets;
  std::vector<CanvasVariable> variables;
  std::string created_at;  // written only when not empty
  std::string updated_at;  // written only when not empty
};

Status read_record(const json::Node& n, CanvasPoint& r);
Status read_record(const json::Node& n, CanvasSize& r);
Status read_record(const json::Node& n, CanvasNode& r);
Status read_record(const json::Node& n, CanvasEndpoint& r);
Status read_record(const json::Node& n, CanvasEdge& r);
Status read_record(const json::Node& n, CanvasAsset& r);
Status read_record(const json::Node& n, CanvasVariable& r);
Status read_record(const json::Node& n, CanvasDocument& r);

// One document from the whole text; the fault names the key and ends in " at line L column C".
Result<CanvasDocument> read_canvas_document(std::string_view text);

// The document as a JSON value: record keys in declaration order, the keys of every object inside `params` and
// `default` in ascending byte order. The storage writes this compactly for its history.
json::Value canvas_document_to_value(const CanvasDocument& doc);

// The pretty form: two-space indent, one member per line, no final line feed.
Result<std::string> write_canvas_document(const CanvasDocument& doc);

}  // namespace marlix::canvas
