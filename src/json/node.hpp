#pragma once
// A parsed JSON document that keeps what strict record reading needs and a plain value forgets: repeated keys,
// the document order of members, and where each value and key ended in the text.
#include <cstdint>
#include <string>
#include <vector>

namespace marlix::json {

struct Position {
  std::uint32_t line = 0;  // 1-based; 0 when the value did not come from text
  std::uint32_t column = 0;
  bool known() const { return line != 0; }
};

struct Member;

struct Node {
  enum class Kind { Null, Bool, Int, UInt, Double, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t int_value = 0;    // Kind::Int (negative or fits i64)
  std::uint64_t uint_value = 0;  // Kind::UInt (above i64)
  double double_value = 0;
  std::string string;
  std::vector<Node> items;
  std::vector<Member> members;  // document order, repeated keys kept
  Position start;
  Position end;  // the last character of the value

  bool from_text() const { return start.known(); }
};

struct Member {
  std::string key;
  Position key_end;
  Node value;
};

}  // namespace marlix::json
