#pragma once
// Reading a document's text into a layout, meeting again the records a save has read or written before.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "canvas/layout.hpp"

namespace marlix::canvas {

// The layout of a document text from the page, or none when the direct reader does not take it (the full reader
// then reads the text and gives its fault). A list whose text is the one `known` was read from is that list; else a
// record whose text is one `known` holds (the page's text it was read from, or the same record as the store writes
// it, its coordinates in any number form of their values) is taken from there unread, and the others are read and
// written anew. The layout reads as the full reader reads the text.
std::optional<CanvasLayout> read_page_layout(std::string_view text, const CanvasLayout* known);

// The layout of a document file this store wrote (it is checked already and in the writer's pretty form): its
// records are found, not read, and its lists' pretty texts are stretches of it; none when the text is not of that
// form after all.
std::optional<CanvasLayout> read_store_layout(std::shared_ptr<const std::string> text);

// The id of a document text whose keys up to "id" hold texts ("v" before it, as the page and this store write
// them); none otherwise.
std::optional<std::string> leading_canvas_id(std::string_view text);

}  // namespace marlix::canvas
