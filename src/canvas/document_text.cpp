#include "canvas/document_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "canvas/direct_reader.hpp"
#include "json/escapes.hpp"
#include "json/writer.hpp"
#include "support/text.hpp"

namespace marlix::canvas {
namespace {

// Where the records stand in a document: in its lists, inside its object.
constexpr int kRecordDepth = 2;

// Where the string whose opening quote stands at `open` ends: just after its closing quote, the end of `s` when it
// has none. Plain words are stepped over eight bytes at a time (most strings of a document are short keys, for which a
// search call costs more than the string).
std::size_t pretty_string_end(std::string_view s, std::size_t open) {
  std::size_t i = open + 1;
  for (;;) {
    i = json::skip_plain_words(s, i);
    if (i >= s.size()) return s.size();
    if (s[i] == '"') return i + 1;
    i += s[i] == '\\' ? 2 : 1;
  }
}

// The JSON writer's layout, written as the records are walked.
class Writer {
 public:
  // `expected` bytes are reserved: growing a text of megabytes step by step copies it again and again.
  Writer(bool pretty, std::size_t expected, int depth = 0) : pretty_(pretty), depth_(depth) { out_.reserve(expected); }
  std::string take() { return std::exchange(out_, std::string()); }
  // The list just begun holds elements written elsewhere: it ends on a line of its own.
  void elements_written() { first_ = false; }

  void begin(char c) {
    out_ += c;
    ++depth_;
    first_ = true;
  }
  void end(char c) {
    --depth_;
    if (!first_ && pretty_) line();
    out_ += c;
    first_ = false;
  }
  void element() {
    if (!first_) out_ += ',';
    first_ = false;
    if (pretty_) line();
  }
  void key(std::string_view k) {
    element();
    json::append_string(out_, k);
    out_.append(pretty_ ? ": " : ":");
  }
  void string(std::string_view k, std::string_view v) {
    key(k);
    json::append_string(out_, v);
  }
  void number(std::string_view k, double v) {
    key(k);
    number(v);
  }
  void number(double v) {
    // Whole numbers of the usual sizes without the general shortest-digits search; the same text either way.
    if (v != 0 && std::fabs(v) < 1e15 && std::trunc(v) == v) {
      integer(static_cast<std::int64_t>(v));
      out_.append(".0");
    } else if (std::isfinite(v)) {
      out_ += json::format_double(v);
    } else {
      out_.append("null");
    }
  }
  template <class T>
  void integer(T v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
  }

  // Any value, the keys of every object in ascending byte order.
  void sorted(const json::Value& v) {
    switch (v.type()) {
      case json::Value::value_t::boolean: out_.append(v.get<bool>() ? "true" : "false"); return;
      case json::Value::value_t::number_integer: integer(v.get<std::int64_t>()); return;
      case json::Value::value_t::number_unsigned: integer(v.get<std::uint64_t>()); return;
      case json::Value::value_t::number_float: number(v.get<double>()); return;
      case json::Value::value_t::string: json::append_string(out_, v.get_ref<const std::string&>()); return;
      case json::Value::value_t::array:
        begin('[');
        for (const auto& e : v) {
          element();
          sorted(e);
        }
        end(']');
        return;
      case json::Value::value_t::object: {
        std::vector<std::pair<std::string_view, const json::Value*>> members;
        members.reserve(v.size());
        for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(it.key(), &it.value());
        std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        begin('{');
        for (const auto& [k, value] : members) {
          key(k);
          sorted(*value);
        }
        end('}');
        return;
      }
      default: out_.append("null"); return;
    }
  }

  template <class T, class F>
  void list(std::string_view k, const std::vector<T>& items, F item) {
    key(k);
    begin('[');
    for (const auto& i : items) {
      element();
      item(*this, i);
    }
    end(']');
  }

 private:
  void line() {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
  }

  bool pretty_;
  std::string out_;
  int depth_ = 0;
  bool first_ = true;
};

void write_point(Writer& w, std::string_view k, double a, std::string_view a_key, double b, std::string_view b_key) {
  w.key(k);
  w.begin('{');
  w.number(a_key, a);
  w.number(b_key, b);
  w.end('}');
}

void write_endpoint(Writer& w, std::string_view k, const CanvasEndpoint& e) {
  w.key(k);
  w.begin('{');
  w.string("node", e.node);
  w.string("port", e.port);
  w.end('}');
}

void write_node(Writer& w, const CanvasNode& n) {
  w.begin('{');
  w.string("id", n.id);
  w.string("kind", n.kind);
  w.key("params");
  if (n.params.is_object()) {
    w.sorted(n.params);
  } else {
    w.begin('{');
    w.end('}');
  }
  write_point(w, "position", n.position.x, "x", n.position.y, "y");
  if (n.size) write_point(w, "size", n.size->width, "width", n.size->height, "height");
  w.end('}');
}

void write_edge(Writer& w, const CanvasEdge& e) {
  w.begin('{');
  w.string("id", e.id);
  write_endpoint(w, "from", e.from);
  write_endpoint(w, "to", e.to);
  w.end('}');
}

void write_asset(Writer& w, const CanvasAsset& a) {
  w.begin('{');
  w.string("id", a.id);
  w.string("kind", a.kind);
  w.string("src", a.src);
  w.end('}');
}

void write_variable(Writer& w, const CanvasVariable& v) {
  w.begin('{');
  w.string("name", v.name);
  if (v.default_value && !v.default_value->is_null()) {
    w.key("default");
    w.sorted(*v.default_value);
  }
  w.end('}');
}

}  // namespace

std::optional<CanvasDocument> read_canvas_document_directly(std::string_view text) {
  CanvasDocument doc;
  DirectReader reader(text);
  if (!reader.document(doc)) return std::nullopt;
  return doc;
}

std::string write_canvas_document_text(const CanvasDocument& doc, bool pretty) {
  Writer w(pretty, doc.nodes.size() * (pretty ? 512 : 256));
  w.begin('{');
  w.string("v", doc.v);
  w.string("id", doc.id);
  w.string("title", doc.title);
  w.list("nodes", doc.nodes, write_node);
  w.list("edges", doc.edges, write_edge);
  w.list("assets", doc.assets, write_asset);
  w.list("variables", doc.variables, write_variable);
  if (!doc.created_at.empty()) w.string("created_at", doc.created_at);
  if (!doc.updated_at.empty()) w.string("updated_at", doc.updated_at);
  w.end('}');
  return w.take();
}

std::string write_canvas_node_text(const CanvasNode& n, bool pretty) {
  Writer w(pretty, 256, kRecordDepth);
  write_node(w, n);
  return w.take();
}

std::string write_canvas_edge_text(const CanvasEdge& e, bool pretty) {
  Writer w(pretty, 128, kRecordDepth);
  write_edge(w, e);
  return w.take();
}

DocumentFrame write_canvas_document_frame(const CanvasDocument& head, bool nodes, bool edges, bool pretty) {
  DocumentFrame frame;
  Writer w(pretty, 256);
  w.begin('{');
  w.string("v", head.v);
  w.string("id", head.id);
  w.string("title", head.title);
  w.key("nodes");
  w.begin('[');
  frame.before_nodes = w.take();
  if (nodes) w.elements_written();
  w.end(']');
  w.key("edges");
  w.begin('[');
  frame.between = w.take();
  if (edges) w.elements_written();
  w.end(']');
  w.list("assets", head.assets, write_asset);
  w.list("variables", head.variables, write_variable);
  if (!head.created_at.empty()) w.string("created_at", head.created_at);
  if (!head.updated_at.empty()) w.string("updated_at", head.updated_at);
  w.end('}');
  frame.after_edges = w.take();
  return frame;
}

void append_compact_canvas_text(std::string& out, std::string_view pretty) {
  // Written in place: the result is never longer than the pretty text.
  const std::size_t base = out.size();
  out.resize(base + pretty.size());
  char* w = out.data() + base;
  std::size_t i = 0;
  while (i < pretty.size()) {
    const char c = pretty[i];
    // Outside strings the writer puts white space only between tokens; inside them it is text.
    if (c == ' ' || c == '\n') {
      ++i;
    } else if (c != '"') {
      *w++ = c;
      ++i;
    } else {
      const std::size_t end = pretty_string_end(pretty, i);
      std::memcpy(w, pretty.data() + i, end - i);
      w += end - i;
      i = end;
    }
  }
  out.resize(static_cast<std::size_t>(w - out.data()));
}

}  // namespace marlix::canvas
