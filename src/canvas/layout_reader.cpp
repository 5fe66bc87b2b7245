#include "canvas/layout_reader.hpp"

#include <bit>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "canvas/direct_reader.hpp"
#include "canvas/document_text.hpp"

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

// Where the text from `at` ends when it holds the tokens of the record `known` (a text of the writer) with any white
// space between them; npos when it does not. The compact form is met byte for byte first.
std::size_t same_record_tokens(std::string_view text, std::size_t at, std::string_view pretty,
                               std::string_view compact) {
  if (text.compare(at, compact.size(), compact) == 0) return at + compact.size();
  return same_tokens(text, at, pretty);
}

// Where the node at `at` ends when it is the record `known` as the page writes it back; npos otherwise. The page
// keeps every text and params number as it read them, but the coordinates and sizes as plain numbers.
std::size_t same_node_as_written(std::string_view text, std::size_t at, const ListedNode& known) {
  // Most often the page writes the numbers as this store does: the whole compact text is met byte for byte.
  if (text.compare(at, known.compact.size(), known.compact) == 0) return at + known.compact.size();
  const std::size_t compact_at = known.compact.rfind(kCompactPositionKey);
  const std::size_t pretty_at = known.pretty.rfind(kPrettyPositionKey);
  if (compact_at == std::string_view::npos || pretty_at == std::string_view::npos) return std::string_view::npos;
  const std::size_t prefix_end =
      same_record_tokens(text, at, known.pretty.substr(0, pretty_at), known.compact.substr(0, compact_at));
  if (prefix_end == std::string_view::npos) return prefix_end;
  DirectReader r(text, prefix_end);
  const NodeFacts& f = *known.facts;
  if (!r.take(',') || !same_point(r, "position", "x", f.position.x, "y", f.position.y)) {
    return std::string_view::npos;
  }
  if (f.size && !(r.take(',') && same_point(r, "size", "width", f.size->width, "height", f.size->height))) {
    return std::string_view::npos;
  }
  return r.take('}') ? r.at() : std::string_view::npos;
}

template <class Facts>
std::size_t end_of_same(std::string_view text, std::size_t at, const ListedRecord<Facts>& known) {
  if (!known.source.empty()) {
    return text.compare(at, known.source.size(), known.source) == 0 ? at + known.source.size() : std::string_view::npos;
  }
  if constexpr (std::is_same_v<Facts, NodeFacts>) {
    return same_node_as_written(text, at, known);
  } else {
    return same_record_tokens(text, at, known.pretty, known.compact);
  }
}

template <class Facts>
using KnownList = std::shared_ptr<const RecordList<Facts>>;

// Reads the list element at the reader's place into `out`: a known record when its text is met at `next` or just
// after (an edit changes, adds or removes a record here and there), else read and written anew.
template <class Facts, class Read>
bool page_record(DirectReader& r, std::string_view text, const KnownList<Facts>& known, std::size_t& next,
                 ListBuilder<Facts>& out, Read read) {
  const std::size_t at = r.at();
  if (known) {
    for (std::size_t k = next; k < known->records.size() && k <= next + 1; ++k) {
      const std::size_t end = end_of_same(text, at, known->records[k]);
      if (end == std::string_view::npos) continue;
      // A whole value ends where its text does: a list goes on with "," or "]", which the caller takes.
      r.seek(end);
      out.take(known, k, text.substr(at, end - at));
      next = k + 1;
      return true;
    }
  }
  return read(r, [&](std::shared_ptr<const Facts> facts, const std::string& pretty) {
    out.add(std::move(facts), pretty, text.substr(at, r.at() - at));
  });
}

// The list value at the reader's place into `out`: the known list itself when its text is met again whole, else
// record by record.
template <class Facts, class Read>
bool page_list(DirectReader& r, std::string_view text, const KnownList<Facts>& known, KnownList<Facts>& out,
               Read read) {
  const std::size_t at = r.at();
  if (known && !known->source.empty() && text.compare(at, known->source.size(), known->source) == 0) {
    // A whole array ends where its text does.
    r.seek(at + known->source.size());
    out = known;
    return true;
  }
  // The texts of a list read anew take about half as much again as the page's compact text (the rest of it, at
  // most); those of a list read against a known one about as much as that one's.
  const std::size_t rest = text.size() - at;
  ListBuilder<Facts> list(known ? known->pretty.size() : rest + rest / 2, known ? known->compact.size() : rest);
  std::size_t next = 0;
  if (!r.elements([&] { return page_record(r, text, known, next, list, read); })) return false;
  out = list.finish(text.substr(at, r.at() - at));
  return true;
}

template <class Add>
bool read_page_node(DirectReader& r, Add add) {
  CanvasNode node;
  if (!r.node(node)) return false;
  add(std::make_shared<const NodeFacts>(facts_of(node)), write_canvas_node_text(node, true));
  return true;
}

template <class Add>
bool read_page_edge(DirectReader& r, Add add) {
  CanvasEdge edge;
  if (!r.edge(edge)) return false;
  std::string pretty = write_canvas_edge_text(edge, true);
  add(std::make_shared<const CanvasEdge>(std::move(edge)), std::move(pretty));
  return true;
}

// The records of a list this store wrote, from the reader's place: each read by `facts` and found after the
// separator the writer puts before it. Answers the list's text between its brackets; none when the list is not
// in the writer's form.
template <class Facts, class ReadFacts>
std::optional<std::string_view> stored_records(DirectReader& r, std::string_view s,
                                               std::vector<ListedRecord<Facts>>& out, ReadFacts facts) {
  if (!r.take('[')) return std::nullopt;
  const std::size_t open = r.at();
  if (r.take(']')) return s.substr(open, 0);
  std::size_t end = open;  // where the next separator stands
  for (;;) {
    const std::string_view separator = out.empty() ? kPrettyFirstRecord : kPrettyNextRecord;
    if (s.compare(end, separator.size(), separator) != 0) break;
    const std::size_t begin = end + separator.size();
    r.seek(begin);
    auto record = std::make_shared<Facts>();
    if (!facts(*record)) return std::nullopt;
    end = r.at();
    out.push_back({std::move(record), s.substr(begin, end - begin), {}, {}});
  }
  r.seek(end);
  if (out.empty() || !r.take(']')) return std::nullopt;
  return s.substr(open, end - open);
}

}  // namespace

std::optional<CanvasLayout> read_page_layout(std::string_view s, const CanvasLayout* known) {
  CanvasLayout layout;
  DirectReader r(s);
  const bool read = r.document_fields(
      layout.head,
      [&] {
        return page_list(r, s, known ? known->nodes : nullptr, layout.nodes,
                         [](DirectReader& d, auto add) { return read_page_node(d, add); });
      },
      [&] {
        return page_list(r, s, known ? known->edges : nullptr, layout.edges,
                         [](DirectReader& d, auto add) { return read_page_edge(d, add); });
      });
  if (!read || !r.at_end()) return std::nullopt;
  return layout;
}

std::optional<CanvasLayout> read_store_layout(std::shared_ptr<const std::string> text) {
  CanvasLayout layout;
  const std::string_view s = *text;
  DirectReader r(s);
  const auto nodes = [&] {
    std::vector<ListedNode> records;
    const auto list = stored_records<NodeFacts>(r, s, records, [&](NodeFacts& f) { return r.node_facts(f); });
    if (!list) return false;
    for (const auto& n : records) {
      if (n.pretty.rfind(kPrettyPositionKey) == std::string_view::npos) return false;
    }
    layout.nodes = stored_list(text, *list, std::move(records));
    return true;
  };
  const auto edges = [&] {
    std::vector<ListedEdge> records;
    const auto list = stored_records<CanvasEdge>(r, s, records, [&](CanvasEdge& e) { return r.edge(e); });
    if (!list) return false;
    layout.edges = stored_list(text, *list, std::move(records));
    return true;
  };
  const bool read = r.document_fields(layout.head, nodes, edges);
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
