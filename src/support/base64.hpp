#pragma once
// Standard Base64 (A-Z a-z 0-9 + /, "=" padding, no line breaks).
#include <string>
#include <string_view>

namespace marlix::base64 {

std::string encode(std::string_view bytes);

}  // namespace marlix::base64
