#include "canvas/history_text.hpp"

#include <cstdint>

#include "json/escapes.hpp"
#include "json/reader.hpp"

namespace marlix::canvas {
namespace {

// One pass over the text that answers false at the first byte the writer would not have written there. Every
// check is on the bytes alone: nothing is decoded or built.
class Scan {
 public:
  explicit Scan(std::string_view s) : s_(s) {}

  std::optional<std::vector<std::string_view>> history() {
    std::vector<std::string_view> entries;
    if (!take('[')) return std::nullopt;
    if (take(']')) return at_end() ? std::optional(std::move(entries)) : std::nullopt;
    do {
      const std::size_t begin = i_;
      if (!document()) return std::nullopt;
      entries.push_back(s_.substr(begin, i_ - begin));
    } while (take(','));
    if (!take(']') || !at_end()) return std::nullopt;
    return entries;
  }

 private:
  bool at_end() const { return i_ == s_.size(); }
  bool take(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool digit() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }
  // `"name":`, and `,` before it unless it is the first key.
  bool key(std::string_view name, bool first = false) {
    if (!first && !take(',')) return false;
    if (s_.size() - i_ < name.size() + 3 || s_[i_] != '"' || s_.substr(i_ + 1, name.size()) != name ||
        s_[i_ + 1 + name.size()] != '"' || s_[i_ + 2 + name.size()] != ':') {
      return false;
    }
    i_ += name.size() + 3;
    return true;
  }
  // Whether the next key is `name` (without taking it).
  bool next_key_is(std::string_view name) const {
    return s_.size() - i_ >= name.size() + 4 && s_[i_] == ',' && s_[i_ + 1] == '"' &&
           s_.substr(i_ + 2, name.size()) == name && s_[i_ + 2 + name.size()] == '"';
  }

  // A string with only the escapes the writer makes: \" \\ \b \t \n \f \r, and \u00xx (lower-case) for the other
  // control characters, in valid UTF-8. `plain` is set when it holds no escape at all.
  bool string(bool* plain = nullptr) {
    if (!take('"')) return false;
    if (plain) *plain = true;
    for (;;) {
      i_ = json::skip_plain_words(s_, i_);
      if (i_ >= s_.size()) return false;
      const auto c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return true;
      if (c >= 0x80) {
        if (!utf8_rest(c)) return false;
        continue;
      }
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (plain) *plain = false;
      if (i_ >= s_.size()) return false;
      const char e = s_[i_++];
      if (e == '"' || e == '\\' || e == 'b' || e == 't' || e == 'n' || e == 'f' || e == 'r') continue;
      if (e != 'u' || s_.size() - i_ < 4 || s_.substr(i_, 2) != "00") return false;
      const char h = s_[i_ + 2], l = s_[i_ + 3];
      const int low = (l >= '0' && l <= '9') ? l - '0' : (l >= 'a' && l <= 'f') ? l - 'a' + 10 : -1;
      if ((h != '0' && h != '1') || low < 0) return false;
      const int code = (h - '0') * 16 + low;
      if (code == 0x08 || code == 0x09 || code == 0x0A || code == 0x0C || code == 0x0D) return false;
      i_ += 4;
    }
  }
  // The continuation bytes of a sequence that starts with `lead`: no overlong form, no surrogate, nothing past
  // U+10FFFF.
  bool utf8_rest(unsigned char lead) {
    std::size_t n = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      n = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      n = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      n = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (s_.size() - i_ < n) return false;
    for (std::size_t k = 0; k < n; ++k) {
      const auto b = static_cast<unsigned char>(s_[i_ + k]);
      if (b < (k == 0 ? low : 0x80) || b > (k == 0 ? high : 0xBF)) return false;
    }
    i_ += n;
    return true;
  }
  bool nonempty_string() {
    const std::size_t begin = i_;
    return string() && i_ - begin > 2;
  }

  // A finite double as the writer's shortest form gives it, in the plain layout: "-"? (0 | [1-9][0-9]*) "." [0-9]+
  // with no superfluous zero. Only forms of at most 15 significant digits (integral ones below 10^15, small ones
  // from 10^-5) are taken: each is the one shortest text of its value, so it is written back unchanged.
  bool number_float() {
    take('-');
    const std::size_t int_begin = i_;
    if (take('0')) {
      if (digit()) return false;
    } else {
      while (digit()) ++i_;
    }
    const std::size_t int_len = i_ - int_begin;
    if (int_len == 0 || int_len > 15 || !take('.')) return false;
    const std::size_t frac_begin = i_;
    while (digit()) ++i_;
    const std::string_view frac = s_.substr(frac_begin, i_ - frac_begin);
    if (frac.empty() || (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E'))) return false;
    if (frac == "0") return true;  // integral: the writer's ".0"
    if (frac.back() == '0') return false;
    std::size_t significant = int_len + frac.size();
    if (int_len == 1 && s_[int_begin] == '0') {
      const std::size_t zeros = frac.find_first_not_of('0');
      if (zeros > 4) return false;  // below 10^-5 the writer uses an exponent
      significant = frac.size() - zeros;
    }
    return significant <= 15;
  }
  // A number inside `params` or `default`: an integer as written from a 64-bit integer, or a double as above.
  bool number_any() {
    const std::size_t begin = i_;
    const bool negative = take('-');
    const std::size_t digits_begin = i_;
    while (digit()) ++i_;
    const std::size_t n = i_ - digits_begin;
    if (n == 0 || (n > 1 && s_[digits_begin] == '0')) return false;
    if (i_ < s_.size() && (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E')) {
      i_ = begin;
      return number_float();
    }
    if (negative && n == 1 && s_[digits_begin] == '0') return false;  // -0 reads as 0
    return n <= 18;
  }

  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  // Any value of `params` or `default`, `level` being its nesting level (the outer list is level 1).
  bool value(int level) {
    if (i_ >= s_.size()) return false;
    switch (s_[i_]) {
      case '"': return string();
      case '{': return object(level);
      case '[': {
        if (level > json::kMaxDepth) return false;
        ++i_;
        if (take(']')) return true;
        do {
          if (!value(level + 1)) return false;
        } while (take(','));
        return take(']');
      }
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number_any();
    }
  }
  // An object with its keys in strictly ascending byte order (so none twice); keys with an escape are left to
  // the full reader.
  bool object(int level) {
    if (level > json::kMaxDepth || !take('{')) return false;
    if (take('}')) return true;
    std::string_view previous;
    bool first = true;
    do {
      const std::size_t begin = i_;
      bool plain = false;
      if (!string(&plain) || !plain) return false;
      const std::string_view name = s_.substr(begin + 1, i_ - begin - 2);
      if (!first && !(previous < name)) return false;
      previous = name;
      first = false;
      if (!take(':') || !value(level + 1)) return false;
    } while (take(','));
    return take('}');
  }

  bool point(std::string_view a, std::string_view b) {
    return take('{') && key(a, true) && number_float() && key(b) && number_float() && take('}');
  }
  bool endpoint() { return take('{') && key("node", true) && string() && key("port") && string() && take('}'); }

  bool node() {
    if (!(take('{') && key("id", true) && string() && key("kind") && string() && key("params") && object(5) &&
          key("position") && point("x", "y"))) {
      return false;
    }
    if (next_key_is("size") && !(key("size") && point("width", "height"))) return false;
    return take('}');
  }
  bool edge() {
    return take('{') && key("id", true) && string() && key("from") && endpoint() && key("to") && endpoint() &&
           take('}');
  }
  bool asset() {
    return take('{') && key("id", true) && string() && key("kind") && string() && key("src") && string() && take('}');
  }
  bool variable() {
    if (!(take('{') && key("name", true) && string())) return false;
    if (next_key_is("default")) {
      // A null default is left out by the writer.
      if (!key("default") || s_.substr(i_, 4) == "null" || !value(5)) return false;
    }
    return take('}');
  }
  template <class F>
  bool list(F item) {
    if (!take('[')) return false;
    if (take(']')) return true;
    do {
      if (!(this->*item)()) return false;
    } while (take(','));
    return take(']');
  }

  bool document() {
    if (!(take('{') && key("v", true) && string() && key("id") && string() && key("title") && string() &&
          key("nodes") && list(&Scan::node) && key("edges") && list(&Scan::edge) && key("assets") &&
          list(&Scan::asset) && key("variables") && list(&Scan::variable))) {
      return false;
    }
    if (next_key_is("created_at") && !(key("created_at") && nonempty_string())) return false;
    if (next_key_is("updated_at") && !(key("updated_at") && nonempty_string())) return false;
    return take('}');
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

std::optional<std::vector<std::string_view>> canonical_history_entries(std::string_view text) {
  return Scan(text).history();
}

}  // namespace marlix::canvas
