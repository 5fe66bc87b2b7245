#pragma once
// Writes JSON objects member by member straight into a text, for replies of thousands of rows that would
// otherwise be built as a value tree first and written after. The text is exactly what json::write makes of the
// same members in the same order. Keys are the program's own constants and are written as given.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/writer.hpp"

namespace marlix::json {

// A JSON text that is written already; a command answers it as it is. A long one is held in pieces of about
// kPieceBytes, each written in place: in one buffer a text of many megabytes is copied every time the buffer
// doubles, and past the allocator's mapping threshold every new buffer is a fresh mapping, faulted in page by page
// and unmapped after, which cost a listing more than reading its rows. Pieces of bounded size come from memory the
// allocator keeps from one reply to the next. The text is the pieces in order.
class Written {
 public:
  static constexpr std::size_t kPieceBytes = std::size_t{1} << 20;

  Written() = default;
  explicit Written(std::string text) { pieces_.push_back(std::move(text)); }

  const std::vector<std::string>& pieces() const { return pieces_; }
  std::size_t size() const {
    std::size_t total = 0;
    for (const std::string& piece : pieces_) total += piece.size();
    return total;
  }
  // The text in one string: its only piece moved out, or the pieces joined.
  std::string text() && {
    if (pieces_.size() == 1) return std::move(pieces_.front());
    return joined();
  }
  std::string text() const& { return pieces_.size() == 1 ? pieces_.front() : joined(); }

  // Where the next part of the text goes, whole: the last piece, or a new one once the last holds kPieceBytes.
  // A new piece has room for a part of up to a sixteenth of a piece past the mark without growing.
  std::string& open_piece() {
    if (pieces_.empty()) return pieces_.emplace_back();
    if (pieces_.back().size() < kPieceBytes) return pieces_.back();
    std::string& piece = pieces_.emplace_back();
    piece.reserve(kPieceBytes + kPieceBytes / 16);
    return piece;
  }

 private:
  std::string joined() const {
    std::string out;
    out.reserve(size());
    for (const std::string& piece : pieces_) out += piece;
    return out;
  }
  std::vector<std::string> pieces_;
};

class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;
  ~ObjectWriter() { out_ += '}'; }

  ObjectWriter& text(std::string_view key, std::string_view value) {
    append_string(member(key), value);
    return *this;
  }
  ObjectWriter& text(std::string_view key, const std::string& value) { return text(key, std::string_view(value)); }
  ObjectWriter& text(std::string_view key, const std::optional<std::string>& value) {
    if (value) return text(key, std::string_view(*value));
    return null(key);
  }
  ObjectWriter& null(std::string_view key) {
    member(key) += "null";
    return *this;
  }
  ObjectWriter& integer(std::string_view key, std::int64_t value) {
    member(key) += std::to_string(value);
    return *this;
  }
  ObjectWriter& integer(std::string_view key, const std::optional<std::int64_t>& value) {
    if (value) return integer(key, *value);
    member(key) += "null";
    return *this;
  }
  ObjectWriter& number(std::string_view key, double value) {
    member(key) += format_double(value);
    return *this;
  }
  ObjectWriter& number(std::string_view key, const std::optional<double>& value) {
    if (value) return number(key, *value);
    member(key) += "null";
    return *this;
  }
  ObjectWriter& boolean(std::string_view key, bool value) {
    member(key) += value ? "true" : "false";
    return *this;
  }

 private:
  std::string& member(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += key;
    out_ += "\":";
    return out_;
  }
  std::string& out_;
  bool first_ = true;
};

// Writes a JSON array element by element: next() before each element, which answers where the element goes.
class ArrayWriter {
 public:
  explicit ArrayWriter(std::string& out) : out_(&out) { *out_ += '['; }
  // Into the pieces of `out`, each element whole in one piece (a listing of any length).
  explicit ArrayWriter(Written& out) : pieces_(&out), out_(&out.open_piece()) { *out_ += '['; }
  ArrayWriter(const ArrayWriter&) = delete;
  ArrayWriter& operator=(const ArrayWriter&) = delete;
  ~ArrayWriter() { *out_ += ']'; }

  std::string& next() {
    if (pieces_) out_ = &pieces_->open_piece();
    if (!first_) *out_ += ',';
    first_ = false;
    return *out_;
  }

 private:
  Written* pieces_ = nullptr;
  std::string* out_;
  bool first_ = true;
};

}  // namespace marlix::json
