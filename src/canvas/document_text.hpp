#pragma once
// Canvas documents straight between text and records, without the intermediate JSON trees: a save of a large
// canvas otherwise spends most of its time building and dropping them.
#include <optional>
#include <string>
#include <string_view>

#include "canvas/document.hpp"

namespace marlix::canvas {

// The document of `text` when it lies within what this reader takes: an object of the document's own keys (each
// once, none unknown, keys without escapes), every record an object of its own keys, strings in valid UTF-8
// without control characters or surrogate escapes, objects inside `params` and `default` without repeated keys,
// nesting well within the full reader's limit. Such a text gives exactly the record the full reader gives. None
// for any other text, valid or not: the full reader then reads it and gives its fault.
std::optional<CanvasDocument> read_canvas_document_directly(std::string_view text);

// Exactly the text the JSON writer makes of `canvas_document_to_value(doc)`: the pretty form or the compact one.
std::string write_canvas_document_text(const CanvasDocument& doc, bool pretty);

}  // namespace marlix::canvas
