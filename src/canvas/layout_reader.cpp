#include "canvas/layout_reader.hpp"

#include <bit>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "canvas/direct_reader.hpp"

namespace marlix::canvas {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}
bool is_punctuation(char c) {
  return c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':' || c == '"';
}

// Where the text from `at` ends when it holds the tokens of `pretty` (a text of the writer) with any white space
// between them; npos when it does not.
std::size_t same_tokens(std::string_view text, std::size_t at, std::string_view pretty) {
  std::size_t i = at;
  std::size_t p = 0;
  for (;;) {
    while (p < pretty.size() && (pretty[p] == ' ' || pretty[p] == '\n')) ++p;
    if (p == pretty.size()) return i;
    // White space stands only between tokens.
    if (p == 0 || is_space(pretty[p - 1]) || is_punctuation(pretty[p - 1]) || is_punctuation(pretty[p])) {
      while (i < text.size() && is_space(text[i])) ++i;
    }
    if (i == text.size() || text[i] != pretty[p]) return std::string_view::npos;
    if (pretty[p] == '"') {
      const std::size_t n = json_string_end(pretty, p) - p;
      if (text.compare(i, n, pretty, p, n) != 0) return std::string_view::npos;
      i += n;
      p += n;
    } else {
      ++i;
      ++p;
    }
  }
}

bool same_bits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// `"key": {"a": number, "b": number}` with the values given, the numbers in any form.
bool same_point(DirectReader& r, std::string_view key, std::string_view a_key, double a, std::string_view b_key,
                double b) {
  std::string_view k;
  double x = 0, y = 0;
  return r.plain_key(k) && k == key && r.take(':') && r.take('{') && r.plain_key(k) && k == a_key && r.take(':') &&
         (r.skip_ws(), r.number(x)) && same_bits(x, a) && r.take(',') && r.plain_key(k) && k == b_key && r.take(':') &&
         (r.skip_ws(), r.number(y)) && same_bits(y, b) && r.take('}');
}

// Where the node at `at` ends when it is the record `stored` as the page writes it back; npos otherwise. The page
// keeps every text and params number as it read them, but the coordinates and sizes as plain numbers.
std::size_t same_node_as_written(std::string_view text, std::size_t at, const StoredNode& stored) {
  const std::size_t prefix_end = same_tokens(text, at, stored.pretty.substr(0, stored.position_at));
  if (prefix_end == std::string_view::npos) return prefix_end;
  DirectReader r(text, prefix_end);
  const NodeFacts& f = stored.facts;
  if (!r.take(',') || !same_point(r, "position", "x", f.position.x, "y", f.position.y)) {
    return std::string_view::npos;
  }
  if (f.size && !(r.take(',') && same_point(r, "size", "width", f.size->width, "height", f.size->height))) {
    return std::string_view::npos;
  }
  return r.take('}') ? r.at() : std::string_view::npos;
}

template <class Stored>
std::size_t end_of_same(std::string_view text, std::size_t at, const LaidRecord<Stored>& known) {
  if (!known.source.empty()) {
    return text.compare(at, known.source.size(), known.source) == 0 ? at + known.source.size() : std::string_view::npos;
  }
  if constexpr (std::is_same_v<Stored, StoredNode>) {
    return same_node_as_written(text, at, *known.stored);
  } else {
    return same_tokens(text, at, known.stored->pretty);
  }
}

// Reads the list element at the reader's place into `out`: a known record when its text is met at `next` or just
// after (an edit changes, adds or removes a record here and there), else read and written anew.
template <class Stored, class Read>
bool page_record(DirectReader& r, std::string_view text, const std::vector<LaidRecord<Stored>>* known,
                 std::size_t& next, std::vector<LaidRecord<Stored>>& out, Read read) {
  const std::size_t at = r.at();
  if (known) {
    for (std::size_t k = next; k < known->size() && k <= next + 1; ++k) {
      const std::size_t end = end_of_same(text, at, (*known)[k]);
      if (end == std::string_view::npos) continue;
      // A whole value ends where its text does: a list goes on with "," or "]", which the caller takes.
      r.seek(end);
      out.push_back({(*known)[k].stored, text.substr(at, end - at)});
      next = k + 1;
      return true;
    }
  }
  auto stored = read(r);
  if (!stored) return false;
  out.push_back({std::make_shared<const Stored>(std::move(*stored)), text.substr(at, r.at() - at)});
  return true;
}

std::optional<StoredNode> read_page_node(DirectReader& r) {
  CanvasNode node;
  if (!r.node(node)) return std::nullopt;
  return stored_node(node);
}

std::optional<StoredEdge> read_page_edge(DirectReader& r) {
  CanvasEdge edge;
  if (!r.edge(edge)) return std::nullopt;
  return stored_edge(edge);
}

}  // namespace

std::optional<CanvasLayout> read_page_layout(std::shared_ptr<const std::string> text, const CanvasLayout* known) {
  CanvasLayout layout;
  const std::string_view s = *text;
  DirectReader r(s);
  std::size_t next_node = 0, next_edge = 0;
  const bool read = r.document_fields(
      layout.head,
      [&] {
        return r.elements([&] {
          return page_record(r, s, known ? &known->nodes : nullptr, next_node, layout.nodes, read_page_node);
        });
      },
      [&] {
        return r.elements([&] {
          return page_record(r, s, known ? &known->edges : nullptr, next_edge, layout.edges, read_page_edge);
        });
      });
  if (!read || !r.at_end()) return std::nullopt;
  layout.source = std::move(text);
  return layout;
}

std::optional<CanvasLayout> read_store_layout(std::shared_ptr<const std::string> text) {
  CanvasLayout layout;
  const std::string_view s = *text;
  DirectReader r(s);
  const auto node = [&] {
    const std::size_t at = r.at();
    StoredNode stored{text, {}, {}, 0};
    if (!r.node_facts(stored.facts)) return false;
    stored.pretty = s.substr(at, r.at() - at);
    stored.position_at = stored.pretty.rfind(kPrettyPositionKey);
    if (stored.position_at == std::string_view::npos) return false;
    layout.nodes.push_back({std::make_shared<const StoredNode>(std::move(stored)), {}});
    return true;
  };
  const auto edge = [&] {
    const std::size_t at = r.at();
    StoredEdge stored{text, {}, {}};
    if (!r.edge(stored.edge)) return false;
    stored.pretty = s.substr(at, r.at() - at);
    layout.edges.push_back({std::make_shared<const StoredEdge>(std::move(stored)), {}});
    return true;
  };
  const bool read = r.document_fields(
      layout.head, [&] { return r.elements(node); }, [&] { return r.elements(edge); });
  if (!read || !r.at_end()) return std::nullopt;
  return layout;
}

std::optional<std::string> leading_canvas_id(std::string_view text) {
  DirectReader r(text);
  if (!r.take('{')) return std::nullopt;
  // At most the other text fields of a document stand before it.
  for (int i = 0; i < 5; ++i) {
    std::string_view key;
    std::string value;
    if (!r.plain_key(key) || !r.take(':')) return std::nullopt;
    r.skip_ws();
    if (!r.string(value)) return std::nullopt;
    if (key == "id") return value;
    if (!r.take(',')) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace marlix::canvas
