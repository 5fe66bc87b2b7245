#pragma once
// Random identifiers, exactly uniform over their symbol sets, from a per-thread generator seeded by the OS.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace marlix::ids {

std::uint32_t random_u32();
// Maps one 32-bit draw to an index in [0, range): the high word of draw × range, unless its low word is at least
// 2^32 − (2^32 mod range), in which case the draw is rejected so that every index is exactly equally likely.
std::optional<std::uint32_t> index_from_draw(std::uint32_t draw, std::uint32_t range);
std::uint32_t random_index(std::uint32_t range);

std::string random_alphanumeric(std::size_t count);               // 0-9, a-z, A-Z
std::vector<char32_t> random_lowercase_chars(std::size_t count);  // a-z

}  // namespace marlix::ids
