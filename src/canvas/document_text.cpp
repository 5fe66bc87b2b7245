#include "canvas/document_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

#include "json/writer.hpp"
#include "support/text.hpp"

namespace marlix::canvas {
namespace {

// Well below the full reader's limit, so that nothing it refuses for depth is taken here.
constexpr int kDirectDepth = 64;

// Answers false at the first thing it does not take; the caller then hands the text to the full reader.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  bool document(CanvasDocument& d) {
    enum : unsigned { V = 1, Id = 2, Title = 4, Nodes = 8, Edges = 16 };
    const bool read = record(
        [&](std::string_view k, unsigned& seen) -> bool {
          if (k == "v") return field(seen, V) && string(d.v);
          if (k == "id") return field(seen, Id) && string(d.id);
          if (k == "title") return field(seen, Title) && string(d.title);
          if (k == "nodes") return field(seen, Nodes) && list(d.nodes, &Reader::node);
          if (k == "edges") return field(seen, Edges) && list(d.edges, &Reader::edge);
          if (k == "assets") return field(seen, 32) && list(d.assets, &Reader::asset);
          if (k == "variables") return field(seen, 64) && list(d.variables, &Reader::variable);
          if (k == "created_at") return field(seen, 128) && string(d.created_at);
          if (k == "updated_at") return field(seen, 256) && string(d.updated_at);
          return false;
        },
        V | Id | Title | Nodes | Edges);
    skip_ws();
    return read && i_ == s_.size();
  }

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
  bool list(std::vector<T>& out, bool (Reader::*item)(T&)) {
    if (!take('[')) return false;
    out.clear();
    if (take(']')) return true;
    do {
      skip_ws();
      T value{};
      if (!(this->*item)(value)) return false;
      out.push_back(std::move(value));
    } while (take(','));
    return take(']');
  }

  bool node(CanvasNode& n) {
    return record(
        [&](std::string_view k, unsigned& seen) -> bool {
          if (k == "id") return field(seen, 1) && string(n.id);
          if (k == "kind") return field(seen, 2) && string(n.kind);
          if (k == "position") return field(seen, 4) && point(n.position.x, n.position.y, "x", "y");
          if (k == "params") return field(seen, 8) && peek() == '{' && value(n.params, 4);
          if (k == "size") {
            if (!field(seen, 16)) return false;
            if (literal("null")) {
              n.size.reset();
              return true;
            }
            n.size.emplace();
            return point(n.size->width, n.size->height, "width", "height");
          }
          return false;
        },
        1 | 2 | 4);
  }

  bool point(double& a, double& b, std::string_view a_key, std::string_view b_key) {
    return record(
        [&](std::string_view k, unsigned& seen) -> bool {
          if (k == a_key) return field(seen, 1) && number(a);
          if (k == b_key) return field(seen, 2) && number(b);
          return false;
        },
        1 | 2);
  }

  bool endpoint(CanvasEndpoint& e) {
    return record(
        [&](std::string_view k, unsigned& seen) -> bool {
          if (k == "node") return field(seen, 1) && string(e.node);
          if (k == "port") return field(seen, 2) && string(e.port);
          return false;
        },
        1 | 2);
  }

  bool edge(CanvasEdge& e) {
    return record(
        [&](std::string_view k, unsigned& seen) -> bool {
          if (k == "id") return field(seen, 1) && string(e.id);
          if (k == "from") return field(seen, 2) && endpoint(e.from);
          if (k == "to") return field(seen, 4) && endpoint(e.to);
          return false;
        },
        1 | 2 | 4);
  }

  bool asset(CanvasAsset& a) {
    return record(
        [&](std::string_view k, unsigned& seen) -> bool {
          if (k == "id") return field(seen, 1) && string(a.id);
          if (k == "kind") return field(seen, 2) && string(a.kind);
          if (k == "src") return field(seen, 4) && string(a.src);
          return false;
        },
        1 | 2 | 4);
  }

  bool variable(CanvasVariable& v) {
    return record(
        [&](std::string_view k, unsigned& seen) -> bool {
          if (k == "name") return field(seen, 1) && string(v.name);
          if (k == "default") {
            if (!field(seen, 2)) return false;
            json::Value value;
            if (!this->value(value, 4)) return false;
            if (value.is_null()) {
              v.default_value.reset();
            } else {
              v.default_value = std::move(value);
            }
            return true;
          }
          return false;
        },
        1);
  }

  // Any JSON value; `level` counts the containers around it.
  bool value(json::Value& out, int level) {
    if (i_ >= s_.size()) return false;
    switch (s_[i_]) {
      case '"': {
        std::string text;
        if (!string(text)) return false;
        out = std::move(text);
        return true;
      }
      case '{': {
        if (level >= kDirectDepth) return false;
        ++i_;
        out = json::Value::object();
        auto& members = static_cast<json::Value::object_t::Container&>(out.get_ref<json::Value::object_t&>());
        skip_ws();
        if (take('}')) return true;
        do {
          std::string_view k;
          if (!plain_key(k) || !take(':')) return false;
          skip_ws();
          members.emplace_back(std::string(k), json::Value());
          if (!value(members.back().second, level + 1)) return false;
        } while (take(','));
        return take('}') && distinct_keys(members);
      }
      case '[': {
        if (level >= kDirectDepth) return false;
        ++i_;
        out = json::Value::array();
        skip_ws();
        if (take(']')) return true;
        auto& items = out.get_ref<json::Value::array_t&>();
        do {
          skip_ws();
          items.emplace_back();
          if (!value(items.back(), level + 1)) return false;
        } while (take(','));
        return take(']');
      }
      case 't': out = true; return literal("true");
      case 'f': out = false; return literal("false");
      case 'n': out = nullptr; return literal("null");
      default: {
        Number n;
        if (!scan_number(n)) return false;
        switch (n.kind) {
          case Number::Kind::Int: out = n.int_value; break;
          case Number::Kind::Double: out = n.double_value; break;
        }
        return true;
      }
    }
  }

  static bool distinct_keys(const json::Value::object_t::Container& members) {
    if (members.size() < 2) return true;
    std::vector<std::string_view> keys;
    keys.reserve(members.size());
    for (const auto& m : members) keys.emplace_back(m.first);
    std::sort(keys.begin(), keys.end());
    return std::adjacent_find(keys.begin(), keys.end()) == keys.end();
  }

  struct Number {
    enum class Kind { Int, Double } kind = Kind::Int;
    std::int64_t int_value = 0;
    double double_value = 0;
  };

  // A number as the full reader takes it: an integer token stays a 64-bit integer, a fraction or an exponent
  // becomes the nearest double.
  bool scan_number(Number& n) {
    const std::size_t begin = i_;
    const bool negative = take_here('-');
    const std::size_t digits_begin = i_;
    if (take_here('0')) {
      if (digit()) return false;
    } else {
      if (!digit()) return false;
      while (digit()) ++i_;
    }
    const std::size_t digits_end = i_;
    bool is_float = false;
    if (take_here('.')) {
      if (!digit()) return false;
      while (digit()) ++i_;
      is_float = true;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digit()) return false;
      while (digit()) ++i_;
      is_float = true;
    }
    if (!is_float) {
      // Longer integers, where the full reader decides between 64-bit kinds and a double, are left to it.
      if (digits_end - digits_begin > 18) return false;
      std::uint64_t mag = 0;
      for (std::size_t k = digits_begin; k < digits_end; ++k) mag = mag * 10 + static_cast<std::uint64_t>(s_[k] - '0');
      n.kind = Number::Kind::Int;
      n.int_value = negative ? -static_cast<std::int64_t>(mag) : static_cast<std::int64_t>(mag);
      return true;
    }
    // Fractions and exponents through the standard conversion, which rounds as strtod does.
    double d = 0;
    const auto [end, ec] = std::from_chars(s_.data() + begin, s_.data() + i_, d);
    if (ec != std::errc() || end != s_.data() + i_ || !std::isfinite(d)) return false;
    n.kind = Number::Kind::Double;
    n.double_value = d;
    return true;
  }

  bool number(double& out) {
    Number n;
    if (!scan_number(n)) return false;
    switch (n.kind) {
      case Number::Kind::Int: out = static_cast<double>(n.int_value); break;
      case Number::Kind::Double: out = n.double_value; break;
    }
    return true;
  }

  // A key without escapes, as a stretch of the text.
  bool plain_key(std::string_view& out) {
    skip_ws();
    if (i_ >= s_.size() || s_[i_] != '"') return false;
    const std::size_t begin = ++i_;
    for (;;) {
      if (i_ >= s_.size()) return false;
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') break;
      if (c == '\\' || c < 0x20) return false;
      if (c < 0x80) {
        ++i_;
        continue;
      }
      const std::size_t n = text::utf8_sequence_length(s_, i_);
      if (n == 0) return false;
      i_ += n;
    }
    out = s_.substr(begin, i_ - begin);
    ++i_;
    return true;
  }

  bool string(std::string& out) {
    if (i_ >= s_.size() || s_[i_] != '"') return false;
    ++i_;
    out.clear();
    std::size_t run = i_;  // the start of the bytes not yet copied
    for (;;) {
      if (i_ >= s_.size()) return false;
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        out.append(s_.data() + run, i_ - run);
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c < 0x80 && c != '\\') {
        ++i_;
        continue;
      }
      if (c >= 0x80) {
        const std::size_t n = text::utf8_sequence_length(s_, i_);
        if (n == 0) return false;
        i_ += n;
        continue;
      }
      out.append(s_.data() + run, i_ - run);
      if (++i_ >= s_.size()) return false;
      switch (s_[i_++]) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          if (s_.size() - i_ < 4) return false;
          char32_t cp = 0;
          for (int k = 0; k < 4; ++k) {
            const char h = s_[i_++];
            const int v = (h >= '0' && h <= '9')   ? h - '0'
                          : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                          : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                                   : -1;
            if (v < 0) return false;
            cp = (cp << 4) | static_cast<char32_t>(v);
          }
          if (cp >= 0xD800 && cp <= 0xDFFF) return false;
          text::append_utf8(out, cp);
          break;
        }
        default: return false;
      }
      run = i_;
    }
  }

  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) ++i_;
  }
  // The character after any white space.
  bool take(char c) {
    skip_ws();
    return take_here(c);
  }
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

// The JSON writer's layout, written as the records are walked.
class Writer {
 public:
  // `expected` bytes are reserved: growing a text of megabytes step by step copies it again and again.
  Writer(bool pretty, std::size_t expected) : pretty_(pretty) { out_.reserve(expected); }
  std::string take() { return std::move(out_); }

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
  Reader reader(text);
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

}  // namespace marlix::canvas
