// The image-version library on real folders: names and numbers, archive, list, activate through the atomic save,
// and the search by output across the whole tree (links that loop included).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "db_fixture.hpp"
#include "image_versions/commands.hpp"
#include "image_versions/library.hpp"
#include "json/writer.hpp"

namespace marlix::testing {
namespace {

namespace fs = std::filesystem;
using namespace image_versions;

// Blanks are trimmed before dots, and only once: ". x ." has no outer blanks at first, and those
// its dots uncover stay, giving " x ". Each character that file names cannot hold everywhere
// becomes one underscore, and a name with nothing left becomes 未命名.
TEST(ImageVersionNames, Components) {
  const std::pair<std::string, std::string> cases[] = {
      {"hero", "hero"},
      {"a:b", "a_b"},
      {"a/b\\c*?\"<>|", "a_b_c______"},
      {". x .", " x "},
      {"  ..hero..  ", "hero"},
      {"", "未命名"},
      {"   ", "未命名"},
      {"...", "未命名"},
      {" . . ", " "},  // blanks go first, then dots: what the dots enclosed stays
      {std::string(130, 'a'), std::string(120, 'a')},
  };
  for (const auto& [name, component] : cases) EXPECT_EQ(version_name_component(name), component) << name;
  // Characters, not bytes: 130 three-byte characters keep 120 of them.
  std::string long_name, kept;
  // The input is 390 bytes. A limit counted in bytes would keep only 40 of these characters
  // instead of 120.
  for (int i = 0; i < 130; ++i) long_name += "图";
  for (int i = 0; i < 120; ++i) kept += "图";
  EXPECT_EQ(version_name_component(long_name), kept);
}

TEST(ImageVersionNames, NumbersInStemsAndFileNames) {
  // After the exact, case-sensitive "hero_v" there must be one or more ASCII digits and nothing
  // else; leading zeros are allowed. 4294967295 is the largest 32-bit number, and the next one
  // gives no number instead of wrapping to 0.
  const std::pair<std::string, std::optional<std::uint32_t>> cases[] = {
      {"hero_v1", 1u},
      {"hero_v001", 1u},
      {"hero_v07", 7u},
      {"hero_v4294967295", 4294967295u},
      {"hero_v4294967296", {}},
      {"hero_v", {}},
      {"hero_v7b", {}},
      {"hero_x_v09", {}},
      {"HERO_v12", {}},
      {"hero_V1", {}},
      {"hero_v-1", {}},
      {"hero_v+1", {}},
      {"hero", {}},
      {"her_v1", {}},
      {"hero_v 1", {}},
      {"hero_v١", {}},
  };
  for (const auto& [stem, number] : cases) EXPECT_EQ(parse_version_number(stem, "hero"), number) << stem;
  // Two digits are a minimum width, not a limit, and the extension keeps its case.
  EXPECT_EQ(version_file_name("hero", 1, "png"), "hero_v01.png");
  EXPECT_EQ(version_file_name("hero", 9, "png"), "hero_v09.png");
  EXPECT_EQ(version_file_name("hero", 10, "JPG"), "hero_v10.JPG");
  EXPECT_EQ(version_file_name("hero", 100, "png"), "hero_v100.png");
}

// Each test works on real folders laid out as root_ / task / asset. DbTest::SetUp has to run
// first, since dir() and core() are used right after it. The root is set with blanks around it, so
// every test also depends on the setter or getter trimming them.
class ImageVersionTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    root_ = dir() / "library";
    ASSERT_TRUE(set_image_version_root(core(), "  " + root_.string() + "\t"));
  }
  fs::path asset_folder(const std::string& task, const std::string& asset) { return root_ / task / asset; }
  fs::path file(const fs::path& p, const std::string& content = "x") {
    fs::create_directories(p.parent_path());
    write_text_file(p, content);
    return p;
  }
  void set_time(const fs::path& p, std::int64_t unix_seconds) {
    // The epoch of the file clock is left open by the standard, so Unix seconds must be converted
    // and cannot be used as its count directly.
    const auto t = fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(unix_seconds)));
    fs::last_write_time(p, t);
  }
  std::vector<std::uint32_t> numbers(const Result<json::Value>& list) {
    std::vector<std::uint32_t> out;
    // The ASSERT macros return without a value and so compile only in void functions. Hence EXPECT
    // here, with a separate check that keeps a failed result from being read.
    EXPECT_TRUE(list) << list.error();
    if (list) {
      for (const auto& v : *list) out.push_back(v["version"].get<std::uint32_t>());
    }
    return out;
  }
  fs::path root_;
};

TEST_F(ImageVersionTest, TheRootSetting) {
  EXPECT_EQ(*get_image_version_root(core()), root_.string());
  EXPECT_EQ(scalar("SELECT value FROM config WHERE key = 'image_version_library_root'"), root_.string());
  // U+3000, the ideographic space, counts as blank too. A blank root brings back the default
  // folder.
  for (const std::string blank : {"", "  \u3000"}) {
    ASSERT_TRUE(set_image_version_root(core(), blank));
    EXPECT_EQ(*get_image_version_root(core()), (dir() / "Documents/Marlix/图片版本库").string());
  }
  EXPECT_FALSE(fs::exists(dir() / "Documents/Marlix")) << "the root is never created here";
  // The value goes straight into the table, past the setter, so the trimming seen here is the
  // getter's own.
  exec("UPDATE config SET value = ' /x/y ' WHERE key = 'image_version_library_root'");
  EXPECT_EQ(*get_image_version_root(core()), "/x/y");
}

TEST_F(ImageVersionTest, ArchiveNumbersAfterTheHighestMatchingFile) {
  // Only v01 and v07 count, whatever their extension, so the next number is 8. The other files do
  // not parse as versions of "hero", and hero_v20 is a folder; counting it would give 21.
  const fs::path folder = asset_folder("task", "hero");
  for (const std::string name :
       {"hero_v01.png", "hero_v07.jpg", "hero_v7b.png", "hero_v.png", "hero_x_v09.png", "HERO_v12.png"}) {
    file(folder / name);
  }
  fs::create_directories(folder / "hero_v20");
  const fs::path source = file(dir() / "in/render.webp", "webp bytes");
  // `createdAt` is expected to be this time in milliseconds: 1700000000 s becomes 1700000000000.
  set_time(source, 1700000000);
  const auto archived = archive_image_version(core(), " " + source.string() + " ", "task", "hero");
  ASSERT_TRUE(archived) << archived.error();
  EXPECT_EQ(json::write(*archived), R"({"version":8,"archivedPath":")" + (folder / "hero_v08.webp").string() +
                                        R"(","fileName":"hero_v08.webp","createdAt":1700000000000})");
  EXPECT_EQ(read_text_file(folder / "hero_v08.webp"), "webp bytes");
  EXPECT_TRUE(fs::exists(source)) << "the source stays";

  // Names become components; the extension is kept as written, "png" when there is none.
  const fs::path bare = file(dir() / "in/noext");
  const fs::path upper = file(dir() / "in/shot.JPG");
  // A final dot with nothing behind it counts as no extension, so this file is archived as "png".
  // It becomes v03 because the raw name " .主图. " and the plain "主图" lead to the same folder and
  // share one numbering.
  const fs::path dotted = file(dir() / "in/trailing.");
  auto first = archive_image_version(core(), bare.string(), "批次:一", " .主图. ");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["archivedPath"], (root_ / "批次_一/主图/主图_v01.png").string());
  EXPECT_EQ((*archive_image_version(core(), upper.string(), "批次:一", "主图"))["fileName"], "主图_v02.JPG");
  EXPECT_EQ((*archive_image_version(core(), dotted.string(), "批次:一", "主图"))["fileName"], "主图_v03.png");
  EXPECT_EQ((*archive_image_version(core(), bare.string(), "", ""))["archivedPath"],
            (root_ / "未命名/未命名/未命名_v01.png").string());

  EXPECT_EQ(archive_image_version(core(), "  ", "t", "a").error(), "源文件路径为空");
  EXPECT_EQ(archive_image_version(core(), " /no/such.png ", "t", "a").error(), "源文件不存在：/no/such.png");
  EXPECT_EQ(archive_image_version(core(), dir().path().string(), "t", "a").error(),
            "源文件不存在：" + dir().path().string());
  // A plain file where the task folder should be makes creating the asset folder below it fail.
  file(root_ / "blocked");
  EXPECT_EQ(archive_image_version(core(), bare.string(), "blocked", "a").error().rfind("创建版本库目录失败: ", 0), 0u);
}

// One more than 4294967295 would wrap to 0 in 32 bits. The archive call has to fail instead, and
// the last check makes sure no version 0 was written.
TEST_F(ImageVersionTest, TheHighestNumberHasNoSuccessor) {
  const fs::path folder = asset_folder("t", "hero");
  file(folder / "hero_v4294967295.png");
  const fs::path source = file(dir() / "in/a.png");
  const auto r = archive_image_version(core(), source.string(), "t", "hero");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("归档到版本库失败: ", 0), 0u) << r.error();
  EXPECT_FALSE(fs::exists(folder / "hero_v00.png"));
}

// The order is by number, where sorting by name would put hero_v10 before hero_v2. The extension
// does not matter, so the .txt file is listed, and subfolders are not entered, so version 5 is
// not.
TEST_F(ImageVersionTest, ListInNumberOrder) {
  const fs::path folder = asset_folder("t", "hero");
  for (const std::string name : {"hero_v2.png", "hero_v10.png", "hero_v01.png", "hero_v3.txt", "other_v4.png"}) {
    file(folder / name);
  }
  fs::create_directories(folder / "sub");
  file(folder / "sub/hero_v5.png");
  EXPECT_EQ(numbers(list_image_versions(core(), "t", "hero")), (std::vector<std::uint32_t>{1, 2, 3, 10}));
  const auto listed = list_image_versions(core(), "t", "hero");
  EXPECT_EQ((*listed)[0]["fileName"], "hero_v01.png");
  EXPECT_EQ((*listed)[0]["archivedPath"], (folder / "hero_v01.png").string());
  EXPECT_EQ(json::write(*list_image_versions(core(), "t", "nothing")), "[]");
  EXPECT_EQ(json::write(*list_image_versions(core(), "none", "hero")), "[]");
  // A missing folder is an empty list, but a path that exists and is not a folder is an error.
  file(root_ / "t/flat");
  EXPECT_EQ(list_image_versions(core(), "t", "flat").error(), "读取版本库目录失败: Not a directory (os error 20)");
}

TEST_F(ImageVersionTest, ActivateWritesTheVersionOverTheOutput) {
  const fs::path version = file(root_ / "t/hero/hero_v03.png", "version three");
  const fs::path output = file(dir() / "out/hero.png", "current");
  EXPECT_EQ(*activate_image_version(core(), " " + version.string(), output.string() + " "), output.string());
  EXPECT_EQ(read_text_file(output), "version three");
  EXPECT_EQ(read_text_file(version), "version three") << "the library is unchanged";

  // An output without an extension takes that of the version, and the returned path shows it.
  // Missing parent folders are created.
  const fs::path missing_folder = dir() / "new/deeper/hero";
  EXPECT_EQ(*activate_image_version(core(), version.string(), missing_folder.string()),
            missing_folder.string() + ".png");
  EXPECT_EQ(read_text_file(missing_folder.string() + ".png"), "version three");

  struct Case {
    std::string archived, output, error;
  } cases[] = {
      {" ", output.string(), "版本文件路径为空"},
      {"/no/v.png", output.string(), "版本文件不存在：/no/v.png"},
      {root_.string(), output.string(), "版本文件不存在：" + root_.string()},
      {version.string(), "  ", "输出路径为空"},
      {version.string(), "/", "输出路径没有父目录"},
      {version.string(), (dir() / "made/..").string(), "输出路径缺少文件名"},
  };
  // For "made/.." the parent is "made" and the last part is "..", which is no file name. The
  // parent is created first, so this failing call still leaves a folder behind.
  for (const auto& c : cases) EXPECT_EQ(activate_image_version(core(), c.archived, c.output).error(), c.error);
  EXPECT_TRUE(fs::is_directory(dir() / "made")) << "the folder is made before the name is checked";
}

TEST_F(ImageVersionTest, FindByOutputAcrossTheLibrary) {
  const fs::path a = file(root_ / "task1/hero/hero_v02.png");
  const fs::path b = file(root_ / "task2/hero/hero_v2.jpg");
  const fs::path c = file(root_ / "task2/hero/hero_v1.webp");
  const fs::path d = file(root_ / "task3/主图/主图_v05.png");
  file(root_ / "task3/主图/hero.png");
  set_time(a, 1700000300);
  set_time(b, 1700000100);
  set_time(c, 1700000900);
  set_time(d, 1700000000);
  const auto found = find_image_versions_by_output(core(), " /out/hero.png ", std::nullopt);
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 3u);
  EXPECT_EQ((*found)[0]["archivedPath"], c.string());
  EXPECT_EQ((*found)[1]["archivedPath"], b.string()) << "equal numbers: older first";
  EXPECT_EQ((*found)[2]["archivedPath"], a.string());
  EXPECT_EQ((*found)[1]["createdAt"], 1700000100000);

  // Equal number and time: by path bytes.
  set_time(b, 1700000300);
  // With b moved to the time of a, only the path is left to decide, and "task1" sorts before
  // "task2".
  const auto tied = find_image_versions_by_output(core(), "/out/hero.png", std::nullopt);
  EXPECT_EQ((*tied)[1]["archivedPath"], a.string());
  EXPECT_EQ((*tied)[2]["archivedPath"], b.string());

  // A second component; the same component twice is searched once.
  EXPECT_EQ(numbers(find_image_versions_by_output(core(), "/out/hero.png", std::string(" 主图 "))),
            (std::vector<std::uint32_t>{1, 2, 2, 5}));
  // Had "hero" been searched twice, each version would be listed twice.
  EXPECT_EQ(numbers(find_image_versions_by_output(core(), "/out/hero.png", std::string("hero"))),
            (std::vector<std::uint32_t>{1, 2, 2}));

  EXPECT_EQ(find_image_versions_by_output(core(), "/out/..", std::nullopt).error(), "输出路径缺少文件名");
  EXPECT_EQ(find_image_versions_by_output(core(), "  ", std::nullopt).error(), "输出路径缺少文件名");
  ASSERT_TRUE(set_image_version_root(core(), (dir() / "no-library").string()));
  EXPECT_EQ(json::write(*find_image_versions_by_output(core(), "/out/hero.png", std::nullopt)), "[]");
}

// The links lead back to the root, to the task and to the asset folder itself, so the one file can
// be reached by endless paths. It must be reported once, under its direct path and not one that
// runs through a link.
TEST_F(ImageVersionTest, LinksThatLoopBackEndPromptly) {
  const fs::path v = file(root_ / "task/hero/hero_v01.png");
  fs::create_directory_symlink(root_, root_ / "task/hero/back-to-root");
  fs::create_directory_symlink(root_ / "task", root_ / "task/self");
  fs::create_directory_symlink(root_ / "task/hero", root_ / "task/hero/again");
  const auto started = std::chrono::steady_clock::now();
  const auto found = find_image_versions_by_output(core(), "/out/hero.png", std::nullopt);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0]["archivedPath"], v.string());
  // Not a speed goal: a loop followed without a guard never returns at all.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

// A match exists in a readable folder, yet the call fails: the search does not return partial
// results. Root ignores permission bits, so the error could not arise there.
TEST_F(ImageVersionTest, AnUnreadableFolderEndsTheSearch) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  file(root_ / "task/hero/hero_v01.png");
  fs::create_directories(root_ / "locked");
  fs::permissions(root_ / "locked", fs::perms::none);
  const auto r = find_image_versions_by_output(core(), "/out/hero.png", std::nullopt);
  // The permissions are restored before the assertion, which returns on failure and would
  // otherwise leave a locked folder behind for the clean-up.
  fs::permissions(root_ / "locked", fs::perms::owner_all);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "读取版本库目录失败: Permission denied (os error 13)");
}

}  // namespace
}  // namespace marlix::testing
