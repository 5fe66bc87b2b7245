#pragma once
// The one rule for turning page text into a path. The system cuts a path at its first NUL, so "/etc/passwd\0.png"
// would name /etc/passwd while every check looked at ".png": such text names no file. A relative path would
// resolve against whatever folder the host was started in, so a path the core writes to must be absolute. Each
// command answers a refused path with its own failure text, as it would for a file it cannot find or write.
#include <filesystem>
#include <string_view>

#include "support/result.hpp"

namespace marlix::page_paths {

enum class Refusal { Nul, NotAbsolute };

// Page text as a path the core only reads or inspects.
tl::expected<std::filesystem::path, Refusal> for_reading(std::string_view text);
// Page text as a path the core creates or writes to.
tl::expected<std::filesystem::path, Refusal> for_writing(std::string_view text);

// A short reason for messages that carry one ("…: 路径含有空字符").
std::string_view reason(Refusal r);

}  // namespace marlix::page_paths
