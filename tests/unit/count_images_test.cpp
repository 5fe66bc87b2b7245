/*
 * Checks which files count as images and how a leftover logs folder is removed, using real files
 * and links under each test's own temporary core. The folder is changed between calls, so later
 * expectations build on what earlier steps left behind.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "lib/file_pickers.hpp"
#include "lib/setup.hpp"
#include "test_core.hpp"

namespace marlix::lib {
namespace {

namespace fs = std::filesystem;
using testing::write_text_file;

TEST(CountImages, CountsImageFilesDirectlyInTheFolder) {
  testing::TestCore t;
  const fs::path dir = t.dir / "in";
  // Only the first three count. The name .png has no stem, .bak is the last extension of
  // e.jpeg.bak, and x.png is a folder whose inner file is not looked at.
  for (const char* name : {"photo.JPG", "b.Png", "c.webp", "d.gif", ".png", "e.jpeg.bak", "x.png/inner.png"}) {
    write_text_file(dir / name, "x");
  }
  auto r = count_images(t.core, dir.string());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->get<std::int64_t>(), 3);

  fs::create_symlink(dir / "photo.JPG", dir / "link.png");
  // The link to a real file adds one, 3 + 1 = 4; the one without a target adds nothing.
  fs::create_symlink(dir / "missing.png", dir / "dangling.png");
  EXPECT_EQ(count_images(t.core, dir.string())->get<std::int64_t>(), 4);
}

TEST(CountImages, ErrorTexts) {
  testing::TestCore t;
  EXPECT_EQ(count_images(t.core, "").error(), "目录不存在: ");
  EXPECT_EQ(count_images(t.core, (t.dir / "nope").string()).error(), "目录不存在: " + (t.dir / "nope").string());
  write_text_file(t.dir / "file.png", "x");
  // The path exists, so the failure comes from reading it as a directory, with the system's own
  // error text.
  EXPECT_EQ(count_images(t.core, (t.dir / "file.png").string()).error(), "读取目录失败: Not a directory (os error 20)");
}

TEST(ImageRule, ExtensionAfterTheLastDotInAnyCase) {
  for (const char* yes : {"a.jpg", "a.JPEG", "b.Png", "c.webp", "x.y.png"})
    EXPECT_TRUE(has_image_extension(yes)) << yes;
  for (const char* no : {".png", "a.gif", "a.png.bak", "png", "a."}) EXPECT_FALSE(has_image_extension(no)) << no;
}

TEST(LegacyLogs, TheOldFolderGoesAndAFileOfThatNameStays) {
  testing::TestCore t;
  const fs::path data = *t.core.settings.dirs.data;
  write_text_file(data / "logs/2023/run.log", "old");
  remove_legacy_logs_dir(t.core);
  EXPECT_FALSE(fs::exists(data / "logs"));

  write_text_file(data / "logs", "mine");
  remove_legacy_logs_dir(t.core);
  EXPECT_TRUE(fs::is_regular_file(data / "logs"));

  // A link named "logs" goes, its target stays.
  fs::remove(data / "logs");
  write_text_file(t.dir / "elsewhere/keep.txt", "keep");
  fs::create_directory_symlink(t.dir / "elsewhere", data / "logs");
  remove_legacy_logs_dir(t.core);
  // symlink_status looks at the link itself, so a link left behind would be noticed even if its
  // target were gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(data / "logs")));
  EXPECT_TRUE(fs::exists(t.dir / "elsewhere/keep.txt"));
}

}  // namespace
}  // namespace marlix::lib
