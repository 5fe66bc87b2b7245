// The core's own working folders: made only as real folders below the given one, and removed without ever following
// a link, wherever in the way it was planted.
#include "support/owned_folders.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "temp_dir.hpp"

namespace marlix {
namespace {

namespace fs = std::filesystem;
using testing::read_text_file;
using testing::TempDir;
using testing::write_text_file;

const std::string kLink = "Too many levels of symbolic links (os error 40)";

std::set<std::string> tree(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) out.insert(fs::relative(e.path(), folder).string());
  return out;
}

struct Folders {
  TempDir dir;
  fs::path base = dir / "base";
  fs::path outside = dir / "outside";
  Folders() {
    fs::create_directories(base);
    fs::create_directories(outside / "item");
    write_text_file(outside / "item" / "keep.txt", "keep");
  }
};

TEST(OwnedFolders, MakesRealFoldersAndRefusesALinkAtAnyDepth) {
  Folders f;
  const auto made = owned_folders::make(f.dir / "new" / "base", {".work", "item"});
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_EQ(*made, f.dir / "new" / "base" / ".work" / "item");
  EXPECT_TRUE(fs::is_directory(*made));
  EXPECT_TRUE(owned_folders::make(f.dir / "new" / "base", {".work", "item"}).has_value()) << "already there";

  // The base itself may be a link the user made.
  fs::create_directory_symlink(f.base, f.dir / "chosen");
  EXPECT_TRUE(owned_folders::make(f.dir / "chosen", {".work"}).has_value());

  // A link at the last part or on the way to it.
  fs::create_directory_symlink(f.outside, f.base / ".a");
  EXPECT_EQ(owned_folders::make(f.base, {".a"}).error(), kLink);
  fs::create_directories(f.base / ".b");
  fs::create_directory_symlink(f.outside, f.base / ".b" / "item");
  EXPECT_EQ(owned_folders::make(f.base, {".b", "item", "x"}).error(), kLink);
  write_text_file(f.base / "file", "");
  EXPECT_EQ(owned_folders::make(f.base, {"file", "x"}).error(), "Not a directory (os error 20)");
  EXPECT_EQ(owned_folders::make(f.base, {".."}).error(), "Invalid argument (os error 22)");
  EXPECT_EQ(tree(f.outside), (std::set<std::string>{"item", "item/keep.txt"}));
}

TEST(OwnedFolders, RemovalNeverFollowsALink) {
  Folders f;
  // Inside the folder: links go as links.
  const fs::path work = f.base / ".work" / "item";
  fs::create_directories(work / "deep");
  write_text_file(work / "deep" / "file", "x");
  fs::create_directory_symlink(f.outside, work / "to-outside");
  fs::create_directory_symlink(f.outside, work / "deep" / "to-outside");
  fs::create_symlink(f.outside / "item" / "keep.txt", work / "file-link");
  ASSERT_TRUE(owned_folders::remove(f.base, {".work", "item"}).has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(work)));
  EXPECT_TRUE(fs::is_directory(f.base / ".work"));

  // On the way there: nothing goes; at the folder's own name: the link goes, what it points to stays.
  fs::create_directory_symlink(f.outside, f.base / ".planted");
  EXPECT_EQ(owned_folders::remove(f.base, {".planted", "item"}).error(), kLink);
  ASSERT_TRUE(owned_folders::remove(f.base, {".planted"}).has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(f.base / ".planted")));
  EXPECT_TRUE(owned_folders::remove(f.base, {".missing", "item"}).has_value());
  EXPECT_EQ(tree(f.outside), (std::set<std::string>{"item", "item/keep.txt"}));
  EXPECT_EQ(read_text_file(f.outside / "item" / "keep.txt"), "keep");
}

}  // namespace
}  // namespace marlix
