/*
 * Checks that a 32-bit draw becomes an evenly spread index, and that random strings keep to their
 * length and alphabet. Acceptance hangs on the low word of draw × range, so the first test builds
 * draws that land exactly on either side of the cut-off.
 */
#include "support/ids.hpp"

#include <gtest/gtest.h>

#include <set>

namespace marlix::ids {
namespace {

// A draw whose product with `range` has exactly `low` as its low word (range = 2 × odd, low even).
std::uint32_t draw_with_low_word(std::uint32_t range, std::uint32_t low) {
  const std::uint32_t odd = range / 2;
  std::uint32_t inverse = odd;  // Newton's iteration for the inverse modulo 2^32
  // An odd number is its own inverse modulo 8, so the start has 3 correct bits; the rounds double
  // them to 6, 12, 24, 48 and 96, past the 32 needed.
  for (int i = 0; i < 5; ++i) inverse *= 2 - odd * inverse;
  // Halving draw × 2 × odd ≡ low leaves a congruence modulo 2^31, hence the mask.
  return ((low / 2) * inverse) & 0x7FFFFFFFu;
}

// 2^32 leaves 4 over when divided by 62 and 22 when divided by 26, so low words from 4294967292
// and 4294967274 upwards are refused.
TEST(IndexFromDraw, RejectsExactlyTheUnevenTail) {
  struct Case {
    std::uint32_t range, low;
    bool accepted;
  } cases[] = {
      {62, 4294967290u, true}, {62, 4294967292u, false}, {62, 4294967294u, false},
      {26, 4294967272u, true}, {26, 4294967274u, false}, {26, 4294967294u, false},
  };
  for (const auto& c : cases) {
    const std::uint32_t draw = draw_with_low_word(c.range, c.low);
    ASSERT_EQ(static_cast<std::uint32_t>(std::uint64_t{draw} * c.range), c.low);
    const auto index = index_from_draw(draw, c.range);
    EXPECT_EQ(index.has_value(), c.accepted) << c.range << " " << c.low;
    if (index) {
      EXPECT_LT(*index, c.range);
    }
  }
  EXPECT_EQ(index_from_draw(0, 62), 0u);
  // The product's high word is 25 and its low word 4294967270, just under the cut-off for 26.
  EXPECT_EQ(index_from_draw(0xFFFFFFFFu, 26), 25u);
}

TEST(RandomAlphanumeric, DrawsFromTheSixtyTwoSymbols) {
  EXPECT_EQ(random_alphanumeric(0), "");
  const std::string id = random_alphanumeric(11);
  EXPECT_EQ(id.size(), 11u);
  std::set<char> seen;
  for (int i = 0; i < 200; ++i) {
    for (char c : random_alphanumeric(64)) {
      EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) << c;
      seen.insert(c);
    }
  }
  EXPECT_EQ(seen.size(), 62u);  // 12,800 draws reach every symbol
}

TEST(RandomLowercaseChars, DrawsLetters) {
  const auto chars = random_lowercase_chars(8);
  ASSERT_EQ(chars.size(), 8u);
  for (char32_t c : chars) EXPECT_TRUE(c >= U'a' && c <= U'z');
}

}  // namespace
}  // namespace marlix::ids
