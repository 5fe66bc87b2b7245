#pragma once
// Writes JSON objects member by member straight into a text, for replies of thousands of rows that would
// otherwise be built as a value tree first and written after. The text is exactly what json::write makes of the
// same members in the same order. Keys are the program's own constants and are written as given.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/writer.hpp"

namespace marlix::json {

// A JSON text that is written already; a command answers it as it is.
struct Written {
  std::string text;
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

// Writes a JSON array element by element: next() before each element.
class ArrayWriter {
 public:
  explicit ArrayWriter(std::string& out) : out_(out) { out_ += '['; }
  ArrayWriter(const ArrayWriter&) = delete;
  ArrayWriter& operator=(const ArrayWriter&) = delete;
  ~ArrayWriter() { out_ += ']'; }

  std::string& next() {
    if (!first_) out_ += ',';
    first_ = false;
    return out_;
  }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace marlix::json
