/*
 * Runs AtomicSaver::save against temporary folders and looks at what stays on disk after a
 * success, after a failure at different steps and after saves from eight threads. A save returns
 * the target's path or a text that begins with the failed step and ends with the system's error.
 * Temporary files live in .marlix_saving inside the target folder, so entries_in counts the
 * leftovers there.
 */
#include "support/atomic_save.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "temp_dir.hpp"

namespace marlix {
namespace {

namespace fs = std::filesystem;
using testing::read_text_file;
using testing::TempDir;

std::size_t entries_in(const fs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

TEST(AtomicSave, CreatesTheFolderAndReplacesInOneStep) {
  TempDir tmp;
  AtomicSaver saver;
  const fs::path folder = tmp / "new/out";
  auto first = saver.save(folder, "result", ".png", "first");
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(*first, folder / "result.png");
  auto second = saver.save(folder, "result", ".png", "second");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(read_text_file(*second), "second");
  // The working folder stays, empty.
  EXPECT_TRUE(fs::is_directory(folder / ".marlix_saving"));
  EXPECT_EQ(entries_in(folder / ".marlix_saving"), 0u);
}

TEST(AtomicSave, EmptyBufferAndEmptyExtension) {
  TempDir tmp;
  AtomicSaver saver;
  auto r = saver.save(tmp.path(), "plain", "", "");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, tmp.path() / "plain");
  EXPECT_EQ(fs::file_size(*r), 0u);
}

TEST(AtomicSave, FailuresNameTheStepAndLeaveNoTemporaryFile) {
  TempDir tmp;
  AtomicSaver saver;
  testing::write_text_file(tmp / "blocker", "x");
  auto no_folder = saver.save(tmp / "blocker", "a", ".png", "data");
  ASSERT_FALSE(no_folder.has_value());
  EXPECT_EQ(no_folder.error(), "创建临时保存目录失败: Not a directory (os error 20)");

  // A folder already sits at the target's name, so the failure comes at the last step, when the
  // temporary file exists and has to be removed.
  fs::create_directories(tmp / "out/target.png");
  auto onto_dir = saver.save(tmp / "out", "target", ".png", "data");
  ASSERT_FALSE(onto_dir.has_value());
  EXPECT_EQ(onto_dir.error(), "保存失败: Is a directory (os error 21)");
  EXPECT_EQ(entries_in(tmp / "out/.marlix_saving"), 0u);

  // A link planted at the working folder's name: no temporary file is made where it points.
  fs::create_directories(tmp / "elsewhere");
  fs::create_directories(tmp / "linked");
  fs::create_directory_symlink(tmp / "elsewhere", tmp / "linked/.marlix_saving");
  auto through_link = saver.save(tmp / "linked", "a", ".png", "data");
  ASSERT_FALSE(through_link.has_value());
  EXPECT_EQ(through_link.error(), "创建临时保存目录失败: Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(entries_in(tmp / "elsewhere"), 0u);
  EXPECT_FALSE(fs::exists(tmp / "linked/a.png"));
}

TEST(AtomicSave, AFailedWriteKeepsTheOldTarget) {
  TempDir tmp;
  AtomicSaver saver;
  ASSERT_TRUE(saver.save(tmp.path(), "kept", ".bin", "old").has_value());
  // A file-size limit makes the write itself fail, as a full disk would.
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit small = old_limit;
  // Lowers the soft limit alone; with the hard limit untouched, the old value can be set again.
  small.rlim_cur = 1024;
  ::setrlimit(RLIMIT_FSIZE, &small);
  // 4096 bytes against a limit of 1024. With SIGXFSZ ignored the write returns EFBIG instead of
  // the signal ending the process. The limit is restored before the checks, because a failed
  // ASSERT returns from the test at once.
  auto r = saver.save(tmp.path(), "kept", ".bin", std::string(4096, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "保存失败: File too large (os error 27)");
  EXPECT_EQ(read_text_file(tmp / "kept.bin"), "old");
  EXPECT_EQ(entries_in(tmp / ".marlix_saving"), 0u);
}

TEST(AtomicSave, ConcurrentSavesGetDistinctTemporaryNames) {
  TempDir tmp;
  // One saver serves the eight threads, so its temporary names must differ between calls that
  // overlap.
  AtomicSaver saver;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    // Copies t, since the loop changes it while the thread runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        if (!saver.save(tmp.path(), "f" + std::to_string(t) + "-" + std::to_string(i), ".txt", "x")) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(entries_in(tmp.path()), 201u);  // 200 files and the working folder
}

}  // namespace
}  // namespace marlix
