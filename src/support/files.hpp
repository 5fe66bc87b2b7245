#pragma once
// Plain file operations with the system's error texts.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.hpp"

namespace marlix::files {

namespace fs = std::filesystem;

// The readable entries of a folder, in the order the system lists them; an entry that cannot be read is skipped.
// Fails with the OS text when the folder itself cannot be opened.
Result<std::vector<fs::directory_entry>> list_dir(const fs::path& dir);

// Creates or truncates `path` and writes all bytes; not atomic, creates no folder. Error: the OS text.
Status write_file_bytes(const fs::path& path, std::string_view bytes);

// A file the core opens because someone named it: a regular file after links, opened without blocking (opening a
// FIFO for reading waits for a writer; a device such as /dev/zero never ends). Owns the descriptor.
class RegularFile {
 public:
  RegularFile() = default;
  RegularFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  RegularFile(RegularFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}
  RegularFile& operator=(RegularFile&& other) noexcept;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;
  ~RegularFile();

  int fd() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  std::uint64_t size() const { return size_; }  // when opened
  // Up to `count` bytes from `offset`; fewer only at the end of the file. Error: the OS text.
  Result<std::string> read_at(std::uint64_t offset, std::size_t count) const;

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

struct ReadFailure {
  enum class Kind { Os, NotRegular, TooLarge };
  Kind kind = Kind::Os;
  std::string text;  // the OS text, "not a regular file" or too_large_text(limit)
};

tl::expected<RegularFile, ReadFailure> open_regular_file(const fs::path& path);

// "文件过大（超过 64 MiB）"
std::string too_large_text(std::uint64_t limit);

// The whole of a regular file of at most `limit` bytes (also when it grows while being read).
tl::expected<std::string, ReadFailure> read_regular_file(const fs::path& path, std::uint64_t limit);

// `read_regular_file` with the failure as its text alone.
Result<std::string> read_file_bytes(const fs::path& path, std::uint64_t limit = UINT64_MAX);

// The most of a file named as an image that is read into memory. An image whose pixels need more than the decoders'
// 512 MiB is refused by them anyway, and a PNG, JPEG or WebP file is hardly ever larger than its pixels, so a larger
// file could only be passed on undecoded, which no server takes: it is refused from its size before a byte is read.
inline constexpr std::uint64_t kImageFileLimit = 512ull * 1024 * 1024;

// `read_file_bytes` within kImageFileLimit; beyond it "文件过大（超过 512 MiB）".
Result<std::string> read_image_file(const fs::path& path);

// Copies a regular file in pieces into `to` (created or truncated). Error: the OS text or the reader's.
Status copy_regular_file(const fs::path& from, const fs::path& to);

// Renames without replacing an existing entry. Error text is the OS text; `exists` tells EEXIST apart so callers
// can take the next free name.
struct MoveError {
  std::string text;
  bool exists = false;
};
tl::expected<void, MoveError> move_no_replace(const fs::path& from, const fs::path& to);

// Regular file after following links (FIFOs, devices and folders are not).
bool is_regular_file(const fs::path& p);

std::int64_t unix_millis_now();

}  // namespace marlix::files
