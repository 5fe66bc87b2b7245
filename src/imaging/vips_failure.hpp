#pragma once
// For the toolkit's own sources: a failure text from libvips' error buffer ("{what}: {libvips text}"), which it
// clears.
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace marlix::imaging::detail {

tl::unexpected<std::string> vips_failure(std::string_view what);

}  // namespace marlix::imaging::detail
