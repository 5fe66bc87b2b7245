/*
 * Keeps a canvas as lists of records whose pretty and compact texts are ready to write, so that
 * texts can be reused instead of rendered anew. ListBuilder gathers records, borrowed from an
 * earlier list or given as new text, and finish turns them into a list; stored_list does so for
 * pretty text that already exists. layout_of and document_of convert from and to a parsed
 * document. Positions are held as offsets while a text grows, and views are cut only once it
 * stands still.
 */
#include "canvas/layout.hpp"

#include <algorithm>
#include <utility>

#include "canvas/content.hpp"
#include "canvas/direct_reader.hpp"
#include "canvas/document_text.hpp"

namespace marlix::canvas {
namespace {

// A record read back from its pretty text, which the store wrote.
std::optional<CanvasNode> read_node(std::string_view pretty) {
  CanvasNode node;
  // The direct reader is tried first. What it declines, or reads with text left over, goes to the
  // full reader, wrapped in a minimal document because that one takes a whole document.
  DirectReader reader(pretty);
  if (reader.node(node) && reader.at_end()) return node;
  auto doc = read_canvas_document(R"({"v":"","id":"","title":"","nodes":[)" + std::string(pretty) + R"(],"edges":[]})");
  if (!doc || doc->nodes.size() != 1) return std::nullopt;
  return std::move(doc->nodes.front());
}

bool same_node_text(const ListedNode& a, const ListedNode& b) {
  // One shared facts object stands for one unchanged record, params included, although the facts
  // do not hold params. A record with changed params must therefore get a new facts object, or the
  // change would go unnoticed here.
  if (a.facts == b.facts || a.pretty == b.pretty) return true;
  // Different texts may still hold equal records (an integer and a float of one value in params).
  const auto x = read_node(a.pretty);
  const auto y = read_node(b.pretty);
  return x && y && same_canvas_node(*x, *y);
}

}  // namespace

// Borrows the list's texts as long as the records come from one list, from index 0 without a gap;
// only offsets are noted then. The first record that breaks the run makes own_texts copy what was
// borrowed, and from there on records are appended. Taking 0, 1, 3 borrows two records and copies
// at the third.
template <class Facts>
void ListBuilder<Facts>::take(const std::shared_ptr<const RecordList<Facts>>& from, std::size_t index,
                              std::string_view source) {
  const ListedRecord<Facts>& r = from->records[index];
  if (sharing_ && index == pending_.size() && (pending_.empty() || from == shared_)) {
    shared_ = from;
    pending_.push_back({r.facts, source, static_cast<std::size_t>(r.pretty.data() - from->pretty.data()),
                        r.pretty.size(), static_cast<std::size_t>(r.compact.data() - from->compact.data()),
                        r.compact.size()});
    return;
  }
  own_texts();
  append(r.facts, r.pretty, source);
  // append has already counted this record, so a size of 1 means it is the first.
  compact_ += pending_.size() == 1 ? kCompactFirstRecord : kCompactNextRecord;
  pending_.back().compact_at = compact_.size();
  pending_.back().compact_size = r.compact.size();
  compact_ += r.compact;
}

template <class Facts>
void ListBuilder<Facts>::add(std::shared_ptr<const Facts> facts, std::string_view pretty, std::string_view source) {
  own_texts();
  append(facts, pretty, source);
  compact_ += pending_.size() == 1 ? kCompactFirstRecord : kCompactNextRecord;
  pending_.back().compact_at = compact_.size();
  append_compact_canvas_text(compact_, pretty);
  pending_.back().compact_size = compact_.size() - pending_.back().compact_at;
}

template <class Facts>
void ListBuilder<Facts>::append(const std::shared_ptr<const Facts>& facts, std::string_view pretty,
                                std::string_view source) {
  pretty_ += pending_.empty() ? kPrettyFirstRecord : kPrettyNextRecord;
  // Offsets, not views, since the string may move as it grows. The compact place stays 0, 0 until
  // the caller fills it in.
  pending_.push_back({facts, source, pretty_.size(), pretty.size(), 0, 0});
  pretty_ += pretty;
}

template <class Facts>
void ListBuilder<Facts>::own_texts() {
  if (!sharing_) return;
  sharing_ = false;
  // Room for the records an edit adds besides, so that the texts are seldom copied again as they grow.
  const auto room = [](std::size_t n) { return n + n / 8 + 4096; };
  pretty_.reserve(room(std::max(room_[0], shared_ ? shared_->pretty.size() : 0)));
  compact_.reserve(room(std::max(room_[1], shared_ ? shared_->compact.size() : 0)));
  if (!pending_.empty()) {
    // The records taken so far stand first in that list's texts: they keep their places.
    const Pending& last = pending_.back();
    pretty_.append(shared_->pretty.substr(0, last.pretty_at + last.pretty_size));
    compact_.append(shared_->compact.substr(0, last.compact_at + last.compact_size));
  }
  shared_.reset();
}

// The facts and the texts are moved out, so nothing may be added to the builder after this call.
template <class Facts>
std::shared_ptr<const RecordList<Facts>> ListBuilder<Facts>::finish(std::string_view source) {
  auto list = std::make_shared<RecordList<Facts>>();
  // A copy of the list's own text: the list may outlive the rest of the page's text by many saves.
  if (!source.empty()) {
    list->source_owner = std::make_shared<const std::string>(source);
    list->source = *list->source_owner;
  }
  // Each record's source must be a stretch of `source`: its distance from the start is carried
  // over to the copy. An empty one stays empty, as it has no place to measure.
  const auto own_source = [&](std::string_view s) {
    return s.empty() ? s : list->source.substr(static_cast<std::size_t>(s.data() - source.data()), s.size());
  };
  // A list that lost its last records matches the borrowed text only in part: with 2 of 3 records
  // taken, own_texts cuts the text after the second.
  if (sharing_ && shared_ && pending_.size() != shared_->records.size()) own_texts();
  if (sharing_ && shared_) {
    // The same records as that list, met again in another form: its texts serve as they are.
    list->pretty = shared_->pretty;
    list->compact = shared_->compact;
    list->pretty_owner = shared_->pretty_owner;
    list->compact_owner = shared_->compact_owner;
  } else {
    list->pretty_owner = std::make_shared<const std::string>(std::move(pretty_));
    list->compact_owner = std::make_shared<const std::string>(std::move(compact_));
    list->pretty = *list->pretty_owner;
    list->compact = *list->compact_owner;
  }
  list->records.reserve(pending_.size());
  for (auto& p : pending_) {
    list->records.push_back({std::move(p.facts), list->pretty.substr(p.pretty_at, p.pretty_size),
                             list->compact.substr(p.compact_at, p.compact_size), own_source(p.source)});
  }
  return list;
}

// Each record's `pretty` must lie within the `pretty` given here, which `owner` keeps alive: take
// later turns it into an offset by subtracting the two start pointers. Only the compact text is
// made here.
template <class Facts>
std::shared_ptr<const RecordList<Facts>> stored_list(std::shared_ptr<const std::string> owner, std::string_view pretty,
                                                     std::vector<ListedRecord<Facts>> records) {
  auto list = std::make_shared<RecordList<Facts>>();
  std::size_t compact_size = 0;
  for (const auto& r : records) compact_size += r.pretty.size() + kCompactNextRecord.size();
  auto compact = std::make_shared<std::string>();
  compact->reserve(compact_size);
  // Record i starts at entry 2 * i and ends at entry 2 * i + 1; its view has to wait until the
  // string has stopped growing.
  std::vector<std::size_t> at;
  at.reserve(2 * records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) *compact += kCompactNextRecord;
    at.push_back(compact->size());
    append_compact_canvas_text(*compact, records[i].pretty);
    at.push_back(compact->size());
  }
  const std::string_view all = *compact;
  for (std::size_t i = 0; i < records.size(); ++i)
    records[i].compact = all.substr(at[2 * i], at[2 * i + 1] - at[2 * i]);
  list->records = std::move(records);
  list->pretty = pretty;
  list->compact = all;
  list->pretty_owner = std::move(owner);
  list->compact_owner = std::move(compact);
  return list;
}

template class ListBuilder<NodeFacts>;
template class ListBuilder<CanvasEdge>;
template std::shared_ptr<const NodeList> stored_list(std::shared_ptr<const std::string>, std::string_view,
                                                     std::vector<ListedNode>);
template std::shared_ptr<const EdgeList> stored_list(std::shared_ptr<const std::string>, std::string_view,
                                                     std::vector<ListedEdge>);

NodeFacts facts_of(const CanvasNode& node) {
  return NodeFacts{node.id, node.kind, node.position, node.size};
}

CanvasLayout layout_of(CanvasDocument doc) {
  CanvasLayout layout;
  ListBuilder<NodeFacts> nodes(0, 0);
  for (const auto& node : doc.nodes)
    nodes.add(std::make_shared<const NodeFacts>(facts_of(node)), write_canvas_node_text(node, true), {});
  ListBuilder<CanvasEdge> edges(0, 0);
  for (auto& edge : doc.edges) {
    std::string pretty = write_canvas_edge_text(edge, true);
    edges.add(std::make_shared<const CanvasEdge>(std::move(edge)), pretty, {});
  }
  layout.nodes = nodes.finish({});
  layout.edges = edges.finish({});
  // The head holds everything but the records, which stand in the two lists.
  doc.nodes.clear();
  doc.edges.clear();
  layout.head = std::move(doc);
  return layout;
}

// Nodes are parsed again from their pretty text because their facts hold only id, kind, position
// and size; an edge's facts are the whole edge. One unreadable node fails the whole call, quoting
// at most 80 bytes of it.
Result<CanvasDocument> document_of(const CanvasLayout& layout) {
  CanvasDocument doc = layout.head;
  doc.nodes.reserve(layout.nodes->records.size());
  for (const auto& n : layout.nodes->records) {
    auto node = read_node(n.pretty);
    if (!node) return fail("画布文档解析失败: " + std::string(n.pretty.substr(0, 80)));
    doc.nodes.push_back(std::move(*node));
  }
  doc.edges.reserve(layout.edges->records.size());
  for (const auto& e : layout.edges->records) doc.edges.push_back(*e.facts);
  return doc;
}

Status validate_layout(const CanvasLayout& layout) {
  std::vector<const NodeFacts*> nodes;
  nodes.reserve(layout.nodes->records.size());
  for (const auto& n : layout.nodes->records) nodes.push_back(n.facts.get());
  std::vector<const CanvasEdge*> edges;
  edges.reserve(layout.edges->records.size());
  for (const auto& e : layout.edges->records) edges.push_back(e.facts.get());
  return validate_canvas_parts(layout.head.v, layout.head.id, nodes, edges);
}

// Compares position by position, so the same records in another order count as different; the
// heads are not compared. Lists that are one shared object are passed over without a look at their
// records.
bool same_records(const CanvasLayout& a, const CanvasLayout& b) {
  if (a.nodes != b.nodes) {
    const auto& x = a.nodes->records;
    const auto& y = b.nodes->records;
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!same_node_text(x[i], y[i])) return false;
    }
  }
  if (a.edges != b.edges) {
    const auto& x = a.edges->records;
    const auto& y = b.edges->records;
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (x[i].facts != y[i].facts && !same_canvas_edge(*x[i].facts, *y[i].facts)) return false;
    }
  }
  return true;
}

// The answered views point into `frame` and `layout`, so both must stay unchanged while the pieces
// are used. That is why the caller supplies the frame.
std::vector<std::string_view> pretty_pieces(const CanvasLayout& layout, DocumentFrame& frame) {
  frame =
      write_canvas_document_frame(layout.head, !layout.nodes->records.empty(), !layout.edges->records.empty(), true);
  return {frame.before_nodes, layout.nodes->pretty, frame.between, layout.edges->pretty, frame.after_edges};
}

std::vector<std::string_view> compact_pieces(const CanvasLayout& layout, DocumentFrame& frame) {
  frame =
      write_canvas_document_frame(layout.head, !layout.nodes->records.empty(), !layout.edges->records.empty(), false);
  return {frame.before_nodes, layout.nodes->compact, frame.between, layout.edges->compact, frame.after_edges};
}

std::string compact_text(const CanvasLayout& layout) {
  DocumentFrame frame;
  const auto pieces = compact_pieces(layout, frame);
  std::size_t size = 0;
  for (const auto piece : pieces) size += piece.size();
  std::string out;
  out.reserve(size);
  for (const auto piece : pieces) out += piece;
  return out;
}

}  // namespace marlix::canvas
