/*
 * Pins the text helpers on small literal inputs, mostly at the point where bytes and characters
 * part ways: broken UTF-8, wide white space, Chinese text and emoji. The tests share no state and
 * can run in any order.
 */
#include "support/text.hpp"

#include <gtest/gtest.h>

namespace marlix::text {
namespace {

TEST(LossyUtf8, ReplacesEachMaximalInvalidSubpartOnce) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain ascii", "plain ascii"},
      {"图片版本库", "图片版本库"},
      {"a\xFF"
       "b",
       "a\uFFFD"
       "b"},
      {"\xE5\x9B", "\uFFFD"},                    // truncated three-byte sequence: one replacement
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},    // encoded surrogate: each byte is invalid on its own
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // emoji stays
      {"\xC0\xAF", "\uFFFD\uFFFD"},              // overlong
      {"x\xE4\xB8"
       "y",
       "x\uFFFDy"},
  };
  // The input literal with FF is split in two because a hex escape would otherwise swallow the
  // following b.
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
}

TEST(WhiteSpace, TrimsUnicodeWhiteSpaceFromBothEnds) {
  EXPECT_EQ(trim("\u3000 a b\t\u00A0"), "a b");
  EXPECT_EQ(trim("\u200Bx"), "\u200Bx");  // zero-width space is not White_Space
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \u3000\u2028\u0085"));
  EXPECT_FALSE(is_blank(" a "));
}

TEST(KeepNonBlankTexts, KeepsOrderAndUntrimmedCopies) {
  std::vector<std::string> out{"existing"};
  // Results are appended, so the entry already in the vector has to survive.
  keep_non_blank_texts({"a", " ", "", "\u3000", " b "}, out);
  EXPECT_EQ(out, (std::vector<std::string>{"existing", "a", " b "}));
}

TEST(TrimChar, RemovesTheCharacterFromBothEnds) {
  EXPECT_EQ(trim_char("..a.b..", U'.'), "a.b");
  EXPECT_EQ(trim_char("....", U'.'), "");
  EXPECT_EQ(trim_char("版a版", U'版'), "a");
}

TEST(TakeChars, CountsCharactersNotBytes) {
  EXPECT_EQ(take_chars("图片版本库", 2), "图片");
  EXPECT_EQ(take_chars("ab", 5), "ab");
  EXPECT_EQ(take_chars("abc", 0), "");
  // One, three and four bytes of UTF-8, eight in all, count as 3.
  EXPECT_EQ(count_chars("a图😀"), 3u);
}

TEST(SanitizeFileName, ReplacesExactlyTheNineCharacters) {
  // Four of the nine characters here, the other five in the next call.
  EXPECT_EQ(sanitize_file_name("a/b:c*?"), "a_b_c__");
  EXPECT_EQ(sanitize_file_name("\"<>\\|"), "_____");
  EXPECT_EQ(sanitize_file_name("tab\there."), "tab\there.");
  // A name reserved by Windows passes through unchanged, as do the tab and the final dot above.
  EXPECT_EQ(sanitize_file_name("CON"), "CON");
}

TEST(CharsToText, EncodesEachCharacter) {
  EXPECT_EQ(chars_to_text({U'a', U'图'}), "a图");
}

}  // namespace
}  // namespace marlix::text
