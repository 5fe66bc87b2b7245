// The shared rules for page paths and for reading a file someone named: one place, so every command agrees.
#include "support/page_paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/files.hpp"
#include "temp_dir.hpp"

namespace marlix {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using page_paths::Refusal;

TEST(PagePathRule, NulAndRelativeTexts) {
  struct Case {
    // The cases with a NUL need a std::string and the s suffix: built from a plain literal,
    // "/etc/passwd\0.png" would end at the NUL and pass as an ordinary absolute path.
    std::string text;
    std::optional<Refusal> reading;
    std::optional<Refusal> writing;
  } cases[] = {
      {"/home/u/a.png", std::nullopt, std::nullopt},
      {"/etc/passwd\0.png"s, Refusal::Nul, Refusal::Nul},
      {"rel\0/x"s, Refusal::Nul, Refusal::Nul},
      {"rel-out.png", std::nullopt, Refusal::NotAbsolute},
      {"../escaped-out.png", std::nullopt, Refusal::NotAbsolute},
      {"", std::nullopt, Refusal::NotAbsolute},
  };
  for (const auto& c : cases) {
    const auto r = page_paths::for_reading(c.text);
    const auto w = page_paths::for_writing(c.text);
    // An accepted path counts as nullopt, so one column holds both results. "rel\0/x" breaks both
    // rules and must report Nul, which shows that the NUL check comes before the one for an
    // absolute path.
    EXPECT_EQ(r ? std::nullopt : std::optional(r.error()), c.reading) << c.text;
    EXPECT_EQ(w ? std::nullopt : std::optional(w.error()), c.writing) << c.text;
    if (w) {
      EXPECT_EQ(w->native(), c.text);
    }
  }
  EXPECT_EQ(page_paths::reason(Refusal::Nul), "路径含有空字符");
  EXPECT_EQ(page_paths::reason(Refusal::NotAbsolute), "路径不是绝对路径");
}

TEST(RegularFileReader, OnlyRegularFilesWithinTheLimit) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "a.txt";
  testing::write_text_file(file, "hello");
  fs::create_symlink(file, dir.path() / "link.txt");
  fs::create_symlink("/dev/zero", dir.path() / "zero");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);

  using Kind = files::ReadFailure::Kind;
  // The limit is inclusive: five bytes pass with a limit of 5 and fail with 4.
  EXPECT_EQ(files::read_regular_file(file, 5).value(), "hello");
  EXPECT_EQ(files::read_regular_file(dir.path() / "link.txt", 5).value(), "hello");  // links are followed
  // The kind of the opened target decides, so a link to /dev/zero is refused although links are
  // followed. A directory is reported as an Os failure, not as NotRegular.
  struct Case {
    fs::path path;
    std::uint64_t limit;
    Kind kind;
    std::string text;
  } cases[] = {
      {file, 4, Kind::TooLarge, "文件过大（超过 4 字节）"},
      {dir.path() / "fifo", 100, Kind::NotRegular, "not a regular file"},  // must not wait for a writer
      {dir.path() / "zero", 100, Kind::NotRegular, "not a regular file"},
      {"/dev/null", 100, Kind::NotRegular, "not a regular file"},
      {dir.path(), 100, Kind::Os, "Is a directory (os error 21)"},
      {dir.path() / "missing", 100, Kind::Os, "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    const auto r = files::read_regular_file(c.path, c.limit);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().kind, c.kind) << c.path;
    EXPECT_EQ(r.error().text, c.text) << c.path;
  }
  // 64 << 20 is 67108864 bytes and is shown in MiB, while the small limit of 4 above is shown in
  // bytes.
  EXPECT_EQ(files::too_large_text(64ull << 20), "文件过大（超过 64 MiB）");
}

TEST(RegularFileReader, CopiesInPieces) {
  testing::TempDir dir;
  std::string content;
  // 5 << 19 is 2621440 bytes, or 2.5 MiB. The 26-letter cycle does not line up with power-of-two
  // sizes, so a piece of such a size lost or written twice would change the content.
  for (int i = 0; i < (5 << 19); ++i) content += static_cast<char>('a' + i % 26);  // more than one piece
  testing::write_text_file(dir.path() / "from", content);
  ASSERT_TRUE(files::copy_regular_file(dir.path() / "from", dir.path() / "to"));
  EXPECT_EQ(files::read_file_bytes(dir.path() / "to").value(), content);
  const auto refused = files::copy_regular_file("/dev/zero", dir.path() / "zero-copy");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "not a regular file");
  // A refused source must not leave an empty target behind.
  EXPECT_FALSE(fs::exists(dir.path() / "zero-copy"));
}

}  // namespace
}  // namespace marlix
