#pragma once
// The direct reader of canvas documents, for the readers inside this folder: it reads a text straight into records
// and answers false at the first thing it does not take, so that the caller hands the text to the full reader
// (which gives the fault). What it takes it reads exactly as the full reader does.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "canvas/document.hpp"
#include "canvas/validation.hpp"
#include "json/value.hpp"

namespace marlix::canvas {

// Where the JSON string whose opening quote stands at `open` ends (just after its closing quote: the first quote no
// odd run of backslashes escapes); npos when it does not end.
inline std::size_t json_string_end(std::string_view s, std::size_t open) {
  for (std::size_t from = open + 1;;) {
    const std::size_t quote = s.find('"', from);
    if (quote == std::string_view::npos) return quote;
    std::size_t backslashes = 0;
    while (quote - backslashes > open + 1 && s[quote - backslashes - 1] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return quote + 1;
    from = quote + 1;
  }
}

class DirectReader {
 public:
  explicit DirectReader(std::string_view s, std::size_t at = 0) : s_(s), i_(at) {}

  // The whole text as one document, white space around it allowed.
  bool document(CanvasDocument& d) {
    const bool read = document_fields(
        d, [&] { return list(d.nodes, &DirectReader::node); }, [&] { return list(d.edges, &DirectReader::edge); });
    return read && at_end();
  }

  // The document object from here, its fields read into `d` but for `nodes` and `edges`, whose values (the lists,
  // brackets and all) `nodes()` and `edges()` read.
  template <class ReadNodes, class ReadEdges>
  bool document_fields(CanvasDocument& d, ReadNodes nodes, ReadEdges edges) {
    enum : unsigned { V = 1, Id = 2, Title = 4, Nodes = 8, Edges = 16 };
    return record(
        [&](std::string_view k, unsigned& seen) -> bool {
          if (k == "v") return field(seen, V) && string(d.v);
          if (k == "id") return field(seen, Id) && string(d.id);
          if (k == "title") return field(seen, Title) && string(d.title);
          if (k == "nodes") return field(seen, Nodes) && nodes();
          if (k == "edges") return field(seen, Edges) && edges();
          if (k == "assets") return field(seen, 32) && list(d.assets, &DirectReader::asset);
          if (k == "variables") return field(seen, 64) && list(d.variables, &DirectReader::variable);
          if (k == "created_at") return field(seen, 128) && string(d.created_at);
          if (k == "updated_at") return field(seen, 256) && string(d.updated_at);
          return false;
        },
        V | Id | Title | Nodes | Edges);
  }

  // Each element of a list from here (after its "["): `element()` reads one; false when it does not take one.
  template <class Element>
  bool elements(Element element) {
    if (!take('[')) return false;
    if (take(']')) return true;
    do {
      skip_ws();
      if (!element()) return false;
    } while (take(','));
    return take(']');
  }

  bool node(CanvasNode& n);
  bool edge(CanvasEdge& e);
  bool string(std::string& out);
  // A node of a text this store wrote: its params passed over unread.
  bool node_facts(NodeFacts& n);

  std::size_t at() const { return i_; }
  void seek(std::size_t at) { i_ = at; }
  bool at_end() {
    skip_ws();
    return i_ == s_.size();
  }
  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) ++i_;
  }
  // The character after any white space.
  bool take(char c) {
    skip_ws();
    return take_here(c);
  }
  // The number from here as a coordinate or a size reads it.
  bool number(double& out);
  // A key without escapes, as a stretch of the text, after any white space.
  bool plain_key(std::string_view& out);

 private:
  // `seen` collects the bits of the keys met; a key met twice is refused.
  static bool field(unsigned& seen, unsigned bit) {
    if (seen & bit) return false;
    seen |= bit;
    return true;
  }

  // An object record: `member(key, seen)` reads each member's value; every bit of `required` must have been seen.
  template <class F>
  bool record(F member, unsigned required) {
    if (!take('{')) return false;
    unsigned seen = 0;
    if (take('}')) return required == 0;
    do {
      std::string_view k;
      if (!plain_key(k) || !take(':')) return false;
      skip_ws();
      if (!member(k, seen)) return false;
    } while (take(','));
    return take('}') && (seen & required) == required;
  }

  template <class T>
  bool list(std::vector<T>& out, bool (DirectReader::*item)(T&)) {
    out.clear();
    return elements([&] {
      T value{};
      if (!(this->*item)(value)) return false;
      out.push_back(std::move(value));
      return true;
    });
  }

  bool point(double& a, double& b, std::string_view a_key, std::string_view b_key);
  bool endpoint(CanvasEndpoint& e);
  bool asset(CanvasAsset& a);
  bool variable(CanvasVariable& v);
  bool value(json::Value& out, int level);
  static bool distinct_keys(const json::Value::object_t::Container& members);

  struct Number {
    enum class Kind { Int, Double } kind = Kind::Int;
    std::int64_t int_value = 0;
    double double_value = 0;
  };
  bool scan_number(Number& n);
  bool literal(std::string_view word);
  // Any value, read over without a look at what it holds (in a text this store wrote).
  bool skip_value();
  bool take_here(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  bool digit() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace marlix::canvas
