/*
 * Turns canvas records into JSON values and back. Reading tries the direct reader first and falls
 * back to the tree-based record reader, for which the read_record overloads name the keys of each
 * record and say which may be absent. In the other direction canvas_document_to_value builds a
 * tree through the small value helpers, while write_canvas_document skips the tree and leaves the
 * text to write_canvas_document_text. The two ways of writing must agree on key order and on which
 * keys are left out, because both stand for the same text.
 */
#include "canvas/document.hpp"

#include <algorithm>
#include <utility>

#include "canvas/document_text.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"

namespace marlix::canvas {
namespace {

using json::Node;
using json::RecordReader;
using Presence = RecordReader::Presence;

// Free-form values are written with sorted object keys, however they were read or built.
json::Value sorted_deep(const json::Value& v) {
  if (v.is_object()) {
    std::vector<std::pair<std::string, const json::Value*>> members;
    members.reserve(v.size());
    for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(it.key(), &it.value());
    // Pointers are sorted, so no value is copied before its own recursion. std::string compares as
    // unsigned bytes: "Z" comes before "a", and "a10" before "a9".
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // The keys are distinct already, so they go straight into the object's storage (a keyed insert would search
    // the ordered object each time).
    json::Value out = json::Value::object();
    auto& storage = static_cast<json::Value::object_t::Container&>(out.get_ref<json::Value::object_t&>());
    storage.reserve(members.size());
    for (const auto& [key, value] : members) storage.emplace_back(key, sorted_deep(*value));
    return out;
  }
  // Arrays keep their order; only the objects somewhere inside them are rearranged.
  if (v.is_array()) {
    json::Value out = json::Value::array();
    for (const auto& e : v) out.push_back(sorted_deep(e));
    return out;
  }
  return v;
}

json::Value point_value(const CanvasPoint& p) {
  return json::Value{{"x", p.x}, {"y", p.y}};
}
json::Value size_value(const CanvasSize& s) {
  return json::Value{{"width", s.width}, {"height", s.height}};
}
json::Value endpoint_value(const CanvasEndpoint& e) {
  return json::Value{{"node", e.node}, {"port", e.port}};
}

// Insertion order becomes the order of the written keys, so it has to match write_node in
// document_text.cpp. Params that are not an object come out as {}, and an absent size drops its
// key instead of writing null.
json::Value node_value(const CanvasNode& n) {
  json::Value out = json::Value::object();
  out["id"] = n.id;
  out["kind"] = n.kind;
  out["params"] = n.params.is_object() ? sorted_deep(n.params) : json::Value::object();
  out["position"] = point_value(n.position);
  if (n.size) out["size"] = size_value(*n.size);
  return out;
}

json::Value edge_value(const CanvasEdge& e) {
  json::Value out = json::Value::object();
  out["id"] = e.id;
  out["from"] = endpoint_value(e.from);
  out["to"] = endpoint_value(e.to);
  return out;
}

json::Value asset_value(const CanvasAsset& a) {
  json::Value out = json::Value::object();
  out["id"] = a.id;
  out["kind"] = a.kind;
  out["src"] = a.src;
  return out;
}

// A missing default and a null default both leave the key out, so the two cannot be told apart
// once written.
json::Value variable_value(const CanvasVariable& v) {
  json::Value out = json::Value::object();
  out["name"] = v.name;
  if (v.default_value && !v.default_value->is_null()) out["default"] = sorted_deep(*v.default_value);
  return out;
}

// Starting from an explicit array makes an empty list come out as [] and not as null.
template <class T, class F>
json::Value list_value(const std::vector<T>& items, F to_value) {
  json::Value out = json::Value::array();
  for (const auto& item : items) out.push_back(to_value(item));
  return out;
}

}  // namespace

Status read_record(const Node& n, CanvasPoint& r) {
  RecordReader reader("CanvasPoint");
  reader.field("x", r.x).field("y", r.y);
  return reader.read(n);
}

Status read_record(const Node& n, CanvasSize& r) {
  RecordReader reader("CanvasSize");
  reader.field("width", r.width).field("height", r.height);
  return reader.read(n);
}

Status read_record(const Node& n, CanvasNode& r) {
  RecordReader reader("CanvasNode");
  reader.field("id", r.id)
      .field("kind", r.kind)
      .field_with("params", Presence::Defaulted,
                  [&r](const Node& value) -> Status {
                    // A list, string or null under params is refused before the conversion, so a
                    // read never puts anything but an object into r.params.
                    if (value.kind != Node::Kind::Object) return json::invalid_type(value, "a map");
                    r.params = json::value_from_node(value);
                    return ok();
                  })
      .field("position", r.position)
      .field("size", r.size);
  return reader.read(n);
}

Status read_record(const Node& n, CanvasEndpoint& r) {
  RecordReader reader("CanvasEndpoint");
  reader.field("node", r.node).field("port", r.port);
  return reader.read(n);
}

Status read_record(const Node& n, CanvasEdge& r) {
  RecordReader reader("CanvasEdge");
  reader.field("id", r.id).field("from", r.from).field("to", r.to);
  return reader.read(n);
}

Status read_record(const Node& n, CanvasAsset& r) {
  RecordReader reader("CanvasAsset");
  reader.field("id", r.id).field("kind", r.kind).field("src", r.src);
  return reader.read(n);
}

Status read_record(const Node& n, CanvasVariable& r) {
  RecordReader reader("CanvasVariable");
  reader.field("name", r.name).field("default", r.default_value);
  return reader.read(n);
}

// The four Defaulted keys may be absent; the other five are required, the same split as the
// required mask in DirectReader::document_fields (1 + 2 + 4 + 8 + 16 = 31). A key added here alone
// would still be read, but the direct reader refuses unknown keys, so each text holding it would
// take the slower path.
Status read_record(const Node& n, CanvasDocument& r) {
  RecordReader reader("CanvasDocument");
  reader.field("v", r.v)
      .field("id", r.id)
      .field("title", r.title)
      .field("nodes", r.nodes)
      .field("edges", r.edges)
      .field("assets", r.assets, Presence::Defaulted)
      .field("variables", r.variables, Presence::Defaulted)
      .field("created_at", r.created_at, Presence::Defaulted)
      .field("updated_at", r.updated_at, Presence::Defaulted);
  return reader.read(n);
}

Result<CanvasDocument> read_canvas_document(std::string_view text) {
  // An empty answer means only that the direct reader did not take the text, not that the text is
  // faulty. The second pass starts from the beginning with a fresh record, and its fault is the
  // one the caller sees.
  if (auto doc = read_canvas_document_directly(text)) return std::move(*doc);
  return json::read_whole<CanvasDocument>(text);
}

// The four lists are written even when empty, the two times only when they hold text. Any change
// of keys or order here must also be made in write_canvas_document_text and
// write_canvas_document_frame.
json::Value canvas_document_to_value(const CanvasDocument& doc) {
  json::Value out = json::Value::object();
  out["v"] = doc.v;
  out["id"] = doc.id;
  out["title"] = doc.title;
  out["nodes"] = list_value(doc.nodes, node_value);
  out["edges"] = list_value(doc.edges, edge_value);
  out["assets"] = list_value(doc.assets, asset_value);
  out["variables"] = list_value(doc.variables, variable_value);
  if (!doc.created_at.empty()) out["created_at"] = doc.created_at;
  if (!doc.updated_at.empty()) out["updated_at"] = doc.updated_at;
  return out;
}

Result<std::string> write_canvas_document(const CanvasDocument& doc) {
  return write_canvas_document_text(doc, true);
}

}  // namespace marlix::canvas
