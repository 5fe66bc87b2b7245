#pragma once
// A canvas document as the store keeps it between saves: its own fields, and its node and edge lists, each with the
// texts its records have in the document file and in the compact form, one after another as they stand there. The
// autosave sends the whole document every time while an edit changes a few records, and most saves change none: a
// save takes a list whose text it has met before as it is, and reads, checks and writes anew only the records whose
// text it has not met before.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "canvas/document.hpp"
#include "canvas/validation.hpp"
#include "support/result.hpp"

namespace marlix::canvas {

// A node or an edge of a list: what the checks read of it, shared by every list that holds the record, and its texts.
template <class Facts>
struct ListedRecord {
  std::shared_ptr<const Facts> facts;
  std::string_view pretty;   // as the document file holds it (write_canvas_node_text), a stretch of its list's texts
  std::string_view compact;  // the same in the compact form, a stretch of its list's texts
  // The page's text it was read from, a stretch of its list's `source`, which the next save of the page compares
  // byte for byte; empty when it was not read from the page's text.
  std::string_view source;
};
using ListedNode = ListedRecord<NodeFacts>;
using ListedEdge = ListedRecord<CanvasEdge>;

// The writer puts a node's position after its params, last but its size, at the indentation of the node's members
// (the params' own members stand deeper, and no string holds a line break); in the compact form it is the last
// such key (a quote inside a string is escaped, and the size holds numbers only).
inline constexpr std::string_view kPrettyPositionKey = ",\n      \"position\": {";
inline constexpr std::string_view kCompactPositionKey = ",\"position\":{";

// A node or edge list of a document, never changed once made: a save whose page sent a list again as it was holds
// the same list.
template <class Facts>
struct RecordList {
  std::vector<ListedRecord<Facts>> records;
  // The records' texts as the list's brackets hold them: each pretty one after its separator (kPrettyFirstRecord,
  // then kPrettyNextRecord), the compact ones joined by kCompactNextRecord.
  std::string_view pretty;
  std::string_view compact;
  // The page's text of the whole list, brackets and all, kept apart from the rest of the page's text; empty when the
  // list was not read from the page's text.
  std::string_view source;
  // What the texts above and the records' are stretches of.
  std::shared_ptr<const std::string> pretty_owner;
  std::shared_ptr<const std::string> compact_owner;
  std::shared_ptr<const std::string> source_owner;
};
using NodeList = RecordList<NodeFacts>;
using EdgeList = RecordList<CanvasEdge>;

struct CanvasLayout {
  CanvasDocument head;                    // every field of the document but `nodes` and `edges`, which stay empty
  std::shared_ptr<const NodeList> nodes;  // never null
  std::shared_ptr<const EdgeList> edges;  // never null
};

// A list made record by record in order: each record either one of a list made before, or new. While every record
// is the same one of one list made before, the new list shares that list's texts; else it has texts of its own,
// which are written as the records come.
template <class Facts>
class ListBuilder {
 public:
  // Room for about this many bytes of pretty and compact text is made at once when the list needs its own.
  ListBuilder(std::size_t pretty_room, std::size_t compact_room) : room_{pretty_room, compact_room} {}
  // The record `index` of `from`, met at `source` in the page's text (or nowhere: empty).
  void take(const std::shared_ptr<const RecordList<Facts>>& from, std::size_t index, std::string_view source);
  void add(std::shared_ptr<const Facts> facts, std::string_view pretty, std::string_view source);
  // The list, read from `source` in the page's text (none: empty), which holds the records' sources.
  std::shared_ptr<const RecordList<Facts>> finish(std::string_view source);

 private:
  struct Pending {
    std::shared_ptr<const Facts> facts;
    std::string_view source;
    std::size_t pretty_at, pretty_size, compact_at, compact_size;  // in the list's texts
  };
  // From here on the list has texts of its own: those of the records taken so far are copied.
  void own_texts();
  void append(const std::shared_ptr<const Facts>& facts, std::string_view pretty, std::string_view source);

  std::vector<Pending> pending_;
  std::shared_ptr<const RecordList<Facts>> shared_;  // the list whose texts this one shares, while it does
  bool sharing_ = true;
  std::string pretty_, compact_;
  std::size_t room_[2];
};

// The list of records this store wrote in `owner`: their pretty texts are stretches of it, `pretty` the list's
// texts between its brackets; the compact ones are made from them.
template <class Facts>
std::shared_ptr<const RecordList<Facts>> stored_list(std::shared_ptr<const std::string> owner, std::string_view pretty,
                                                     std::vector<ListedRecord<Facts>> records);

// The facts of a node (all but its params).
NodeFacts facts_of(const CanvasNode& node);

// The layout of a document whose records are written anew.
CanvasLayout layout_of(CanvasDocument doc);

// The document of a layout, its records read back from their texts.
Result<CanvasDocument> document_of(const CanvasLayout& layout);

// validate_canvas_document of the layout's document.
Status validate_layout(const CanvasLayout& layout);

// Whether the two hold the same records in the same order: lists and records as shared or by their texts, the ones
// whose texts differ by same_canvas_content's rules.
bool same_records(const CanvasLayout& a, const CanvasLayout& b);

// The document file's text (write_canvas_document_text, pretty) in pieces to be written in order; the frame's
// texts are kept in `frame`, which must outlive the pieces.
struct DocumentFrame;
std::vector<std::string_view> pretty_pieces(const CanvasLayout& layout, DocumentFrame& frame);

// The compact text of the document (the history's entries and the save's reply) the same way.
std::vector<std::string_view> compact_pieces(const CanvasLayout& layout, DocumentFrame& frame);
std::string compact_text(const CanvasLayout& layout);

}  // namespace marlix::canvas
