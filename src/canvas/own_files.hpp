#pragma once
// Writes inside the canvas data folder go through handles of folders opened one component at a time without
// following links, and every temporary file is made anew: a link planted at a sub-folder or at a temporary
// file's name never leads a write (or a truncation) outside the folder.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace marlix::canvas {

namespace fs = std::filesystem;

class FolderHandle {
 public:
  FolderHandle() = default;
  explicit FolderHandle(int fd) : fd_(fd) {}
  FolderHandle(FolderHandle&& other) noexcept;
  FolderHandle& operator=(FolderHandle&& other) noexcept;
  FolderHandle(const FolderHandle&) = delete;
  FolderHandle& operator=(const FolderHandle&) = delete;
  ~FolderHandle();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// The data folder itself, reached as the system resolves its path (the application's folder may lie behind a
// link the user made). Error: the system's text.
Result<FolderHandle> open_data_folder(const fs::path& dir);

// The folder `name` in `parent`, made when missing. A link in its place is refused like anything else that is no
// folder (the system's "Not a directory"). Error: the system's text.
Result<FolderHandle> open_own_folder(const FolderHandle& parent, std::string_view name);

// Writes the pieces, in order, to a new file `name` in `folder`: whatever has that name (an older temporary
// file, a link) is unlinked first and the file is created exclusively, never through a link. A failed write
// leaves the file as far as it got. Error: the system's text.
Status write_new_file(const FolderHandle& folder, std::string_view name, const std::vector<std::string_view>& pieces);

// Unlinks `name` in `folder` (a link goes, not what it points to); a failure is ignored.
void remove_in(const FolderHandle& folder, std::string_view name);

// The whole of a regular file, read into one buffer of its size (also when it grows meanwhile). Error: the system's
// text, or "not a regular file".
Result<std::string> read_whole_file(const fs::path& path);

// Renames `from` over `to`, both in `folder`. Error: the system's text.
Status rename_in(const FolderHandle& folder, std::string_view from, std::string_view to);

}  // namespace marlix::canvas
