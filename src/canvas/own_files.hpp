#pragma once
// Writes inside the canvas data folder go through handles of folders opened one component at a time without
// following links, and every temporary file is made anew: a link planted at a sub-folder or at a temporary
// file's name never leads a write (or a truncation) outside the folder.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// The data folder itself, reached as the system resolves its path (the application's folder may lie behind a
// link the user made). Error: the system's text.
Result<FolderHandle> open_data_folder(const fs::path& dir);

// The folder `name` in `parent`, made when missing. A link in its place is refused like anything else that is no
// folder (the system's "Not a directory"). Error: the system's text.
Result<FolderHandle> open_own_folder(const FolderHandle& parent, std::string_view name);

// The folder `name` in `parent` when there is one (a link in its place is refused). Error: the system's text.
Result<FolderHandle> open_folder(const FolderHandle& parent, std::string_view name);

// Writes the pieces, in order and at once, to a new file `name` in `folder`: whatever has that name (an older
// temporary file, a link) is unlinked first and the file is created exclusively, never through a link. A failed
// write leaves the file as far as it got. Error: the system's text.
Status write_new_file(const FolderHandle& folder, std::string_view name, const std::vector<std::string_view>& pieces);

// A file made as write_new_file makes it, written step by step and closed at the end (or when it goes). Small texts
// are gathered and written together: a document goes out as thousands of record texts, and the system takes one
// large write far faster than as many pieces.
class NewFile {
 public:
  static Result<NewFile> create(const FolderHandle& folder, std::string_view name);
  void add(std::string_view text);
  // The texts in order, written at once, straight from where they stand: for a few large texts.
  void add_all(const std::vector<std::string_view>& texts);
  // `length` bytes of the open file `from` from `offset` on.
  void copy(int from, std::uint64_t offset, std::uint64_t length);
  // The first failure of any step, or of the closing.
  Status close();

 private:
  explicit NewFile(int fd) : fd_(fd) {}
  void flush();
  FolderHandle fd_;  // any descriptor: closed when it goes
  std::string buffer_;
  Status status_ = ok();
};

// Which file a path names and when it last changed: a file replaced or written by anyone else (even with the same
// size) differs in inode, size, or change time.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
// None when the path names nothing whose status can be read.
std::optional<FileStamp> stamp_of(const fs::path& path);

// A regular file opened for reading, with its status as it was opened.
struct OpenFile {
  FolderHandle fd;
  FileStamp stamp;
};
// Opens as read_whole_file does. Error: the system's text, or "not a regular file".
Result<OpenFile> open_whole_file(const fs::path& path);
// The whole of the opened file (also when it grows meanwhile). Error: the system's text.
Result<std::string> read_open_file(const OpenFile& file);
// The opened file's bytes up to its size as it was opened, in a buffer not cleared first; none when it holds fewer
// now. Error: the system's text.
Result<std::optional<std::shared_ptr<const char[]>>> read_open_bytes(const OpenFile& file);

// Unlinks `name` in `folder` (a link goes, not what it points to); a failure is ignored.
void remove_in(const FolderHandle& folder, std::string_view name);

// The whole of a regular file, read into one buffer of its size (also when it grows meanwhile). Error: the system's
// text, or "not a regular file".
Result<std::string> read_whole_file(const fs::path& path);

// Renames `from` over `to`, both in `folder`. Error: the system's text.
Status rename_in(const FolderHandle& folder, std::string_view from, std::string_view to);

}  // namespace marlix::canvas
