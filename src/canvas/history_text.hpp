#pragma once
// The history file as this store writes it, taken apart without parsing it into documents: after a start, the
// first save of a canvas would otherwise parse and write again every stored version just to add one.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marlix::canvas {

// The entry texts of `text` (stretches of it) when it is exactly the compact list the writer makes from the entries it
// holds (record keys in their order and none unknown, `params` keys in ascending order, numbers and strings as the
// writer writes them, nesting within the reader's limit). Such a text reads as a valid history and writes back byte for
// byte the same; its UTF-8 is checked on the way. None for any other text, valid or not: the full reader then
// judges it and gives its fault.
std::optional<std::vector<std::string_view>> canonical_history_entries(std::string_view text);

}  // namespace marlix::canvas
