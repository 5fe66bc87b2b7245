/*
 * Checks the helpers that take names, stems and extensions from path or URL text, and those that
 * join, compare and sort paths. The name helpers return a caller's fallback, "FB" here, when no
 * usable name remains. Comparison goes component by component, and input sorting puts names in
 * byte order, so results do not depend on a locale.
 */
#include "support/paths.hpp"

#include <gtest/gtest.h>

#include "support/sorting.hpp"

namespace marlix::paths {
namespace {

// A name of blanks alone counts as no name, yet blanks around a real name are kept: "dir/ a "
// gives " a ". Backslashes do not separate here, so a Windows path is one whole name.
TEST(FileName, IgnoresTrailingSeparatorsAndDots) {
  struct Case {
    const char* path;
    const char* expected;
  } cases[] = {
      {"/data/out/", "out"},
      {"/", "FB"},
      {"a.txt/.", "a.txt"},
      {"a/..", "FB"},
      {"", "FB"},
      {"dir/   ", "FB"},
      {"dir/ a ", " a "},
      {"a//b//", "b"},
      {".", "FB"},
      {"C:\\in\\a.png", "C:\\in\\a.png"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_name_or(c.path, "FB"), c.expected) << c.path;
}

TEST(FileName, ConvertsInvalidBytesLossily) {
  EXPECT_EQ(file_name_or(fs::path("dir/a\xFF.png"), "FB"), "a\uFFFD.png");
  EXPECT_EQ(path_to_text(fs::path("/x/\xFF")), "/x/\uFFFD");
}

// A leading dot starts no extension, so ".env" is its own stem. For " .png" the stem is a single
// blank, which gives the fallback.
TEST(FileStem, DropsOnlyTheLastExtension) {
  EXPECT_EQ(file_stem_or(std::nullopt, "FB"), "FB");
  EXPECT_EQ(file_stem_or(fs::path("dir/.env"), "FB"), ".env");
  EXPECT_EQ(file_stem_or(fs::path("dir/photo.final.png"), "FB"), "photo.final");
  EXPECT_EQ(file_stem_or(fs::path("dir/"), "FB"), "dir");
  EXPECT_EQ(file_stem_or(fs::path("/"), "FB"), "FB");
  EXPECT_EQ(file_stem_or(fs::path(" .png"), "FB"), "FB");
  EXPECT_EQ(extension_of_name(".png"), std::nullopt);
  EXPECT_EQ(extension_of_name("a.JPG"), "JPG");
}

TEST(FileNameFromUrl, CutsQueryAndFragmentAndTrims) {
  struct Case {
    const char* url;
    std::optional<std::string> expected;
  } cases[] = {
      {"https://h/p/a.png?x=1#frag", "a.png"},
      {"a.png", "a.png"},
      {"https://h/p/", std::nullopt},
      {"?a/b.png", std::nullopt},
      {"https://h/b c ?q", "b c"},
      {"https://h/x#y/z", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_name_from_url(c.url), c.expected) << c.url;
}

TEST(JoinPathText, AbsoluteTextReplaces) {
  EXPECT_EQ(join_path_text("/a", "b.png"), fs::path("/a/b.png"));
  EXPECT_EQ(join_path_text("/a/", "b.png"), fs::path("/a/b.png"));
  EXPECT_EQ(join_path_text("/a", "/etc/x"), fs::path("/etc/x"));
  fs::path p = "rel";
  push_path_text(p, "x");
  EXPECT_EQ(p, fs::path("rel/x"));
}

TEST(ComparePaths, ComponentsInKindThenByteOrder) {
  EXPECT_EQ(compare_paths("/a//b/", "/a/b"), 0);
  EXPECT_EQ(compare_paths("/a/./b", "/a/b"), 0);
  EXPECT_LT(compare_paths("/z", "a"), 0);         // root before names
  EXPECT_LT(compare_paths("./a", "../a"), 0);     // "." before ".."
  EXPECT_LT(compare_paths("../a", "a"), 0);       // ".." before names
  EXPECT_LT(compare_paths("/a", "/a/b"), 0);      // shorter first
  EXPECT_LT(compare_paths("/a/B", "/a/a"), 0);    // bytes: upper case first
  EXPECT_GT(compare_paths("/a-b/x", "/a/x"), 0);  // by component: "a" < "a-b", though "-" < "/" as text
  EXPECT_TRUE(is_root_or_empty("/"));
  EXPECT_TRUE(is_root_or_empty("//"));
  EXPECT_FALSE(is_root_or_empty("/a"));
}

// Digits are compared as bytes, not as numbers: "img10" comes before "img2" because "1" is less
// than "2".
TEST(SortInputPaths, ByteOrderOfNames) {
  std::vector<fs::path> p{"/in/img2.png", "/in/img10.png", "/in/B.png", "/in/a.png"};
  sorting::sort_input_paths(p);
  EXPECT_EQ(p, (std::vector<fs::path>{"/in/B.png", "/in/a.png", "/in/img10.png", "/in/img2.png"}));
}

}  // namespace
}  // namespace marlix::paths
