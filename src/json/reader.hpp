#pragma once
// The strict JSON reader: exactly one value, white space is space/tab/LF/CR only, nesting up to 127 levels, and
// every failure is one text ending in " at line {L} column {C}".
#include <cstddef>
#include <string>
#include <string_view>

#include "json/node.hpp"
#include "json/value.hpp"
#include "support/result.hpp"

namespace marlix::json {

inline constexpr int kMaxDepth = 127;

// Reads one value from the start of `text` (after white space); `consumed` is set to the offset after it.
Result<Node> parse_node_prefix(std::string_view text, std::size_t& consumed);
// Fails with "trailing characters" unless only white space follows `offset`.
Status expect_end(std::string_view text, std::size_t offset);
// Whole text as one value.
Result<Node> parse_node(std::string_view text);

// A plain value; a repeated key keeps its last value (in the position of its first appearance).
Result<Value> parse_value(std::string_view text);

Value value_from_node(const Node& node);
// Values that were parsed already (command arguments) carry no positions, and their objects are visited in
// ascending key order.
Node node_from_value(const Value& value);

// How a value is named in "invalid type" messages: null, boolean `true`, integer `4`, floating point `1.5`,
// string "x", sequence, map.
std::string describe(const Node& node);

std::string at_position(std::string message, Position pos);

}  // namespace marlix::json
