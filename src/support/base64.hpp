#pragma once
// Standard Base64 (A-Z a-z 0-9 + /, "=" padding, no line breaks).
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace marlix::base64 {

std::string encode(std::string_view bytes);

// Canonical standard Base64 only: "=" padding required, no white space, unused low bits of the last symbol zero.
// A failure describes the first fault alone, in one of four texts that callers hand on unchanged:
// "Invalid symbol {byte}, offset {offset}.", "Invalid input length: {count}",
// "Invalid last symbol {byte}, offset {offset}.", "Invalid padding".
Result<std::string> decode_strict(std::string_view text);

}  // namespace marlix::base64
