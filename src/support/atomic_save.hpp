#pragma once
// Results reach their final place only through this save: the target holds the old file or the whole new one,
// never a partly written file.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "support/files.hpp"
#include "support/result.hpp"

namespace marlix {

inline constexpr std::string_view kSavingFolderName = ".marlix_saving";

// A file being written in a working folder, put in place whole once every byte is on disk. Until then, and on
// every failure, it is only a temporary file, removed when this object goes (a killed process leaves it in the
// hidden working folder, never at the target). Failure texts are the system's own.
class PendingSave {
 public:
  PendingSave() = default;
  PendingSave(PendingSave&& other) noexcept;
  PendingSave& operator=(PendingSave&& other) noexcept;
  PendingSave(const PendingSave&) = delete;
  PendingSave& operator=(const PendingSave&) = delete;
  ~PendingSave();

  Status append(std::string_view bytes);
  // Flushes to disk and closes; the placing calls do it themselves when it was not done. Blocking: large files
  // call it on the blocking pool.
  Status finish();
  // Renames over `target`, replacing what is there.
  Status replace(const std::filesystem::path& target);
  // Moves to `target` only when nothing has that name; `exists` tells the caller to try another name.
  tl::expected<void, files::MoveError> place_new(const std::filesystem::path& target);

  const std::filesystem::path& temp_path() const { return path_; }

 private:
  friend class AtomicSaver;
  explicit PendingSave(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  void placed(const std::filesystem::path& target);
  void discard();

  std::filesystem::path path_;
  int fd_ = -1;
  bool finished_ = false;
  bool placed_ = false;
};

class AtomicSaver {
 public:
  // Writes `bytes` to folder/(stem + extension) through a temporary file in folder/.marlix_saving.
  Result<std::filesystem::path> save(const std::filesystem::path& folder, std::string_view stem,
                                     std::string_view extension, std::string_view bytes);

  // folder/.marlix_saving, made when missing; error: the system's text.
  static Result<std::filesystem::path> working_folder(const std::filesystem::path& folder);
  // A new temporary file in `working` (from `working_folder`); error: the system's text.
  Result<PendingSave> begin(const std::filesystem::path& working);

 private:
  // Keeps temporary names apart among saves of the same millisecond.
  std::atomic<std::uint64_t> next_save_number_{0};
};

}  // namespace marlix
