/*
 * Wraps POSIX file calls and hands failures back as values carrying the system's text. Reading
 * goes through open_regular_file, which checks the opened descriptor and passes it on in a
 * RegularFile; read_regular_file and copy_regular_file then pull pieces of 1 MiB from it with
 * read_at until an empty piece marks the end. Where another system call follows a failure, the
 * error text is taken first, because that call may overwrite errno.
 */
#include "support/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>

#include "support/os_error.hpp"

namespace marlix::files {

Result<std::vector<fs::directory_entry>> list_dir(const fs::path& dir) {
  std::error_code ec;
  // The error_code overload reports a failure in ec, where the plain constructor would throw.
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(os_error_text(ec));
  std::vector<fs::directory_entry> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(*it);
  }
  return out;
}

Status write_file_bytes(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(last_os_error_text());
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than asked, so each round resumes at `done`. Empty input skips
    // the loop and leaves an empty file.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::string e = last_os_error_text();
      ::close(fd);
      return fail(e);
    }
    // A zero return sets no errno and could repeat for ever, so it ends the loop with a text of
    // its own.
    if (n == 0) {
      ::close(fd);
      return fail("failed to write whole buffer");
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return fail(last_os_error_text());
  return ok();
}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its stale number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
  }
  return *this;
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

// pread may return less than asked, so the loop goes on until `count` is reached or a zero return
// marks the end of the file. With 10 bytes in the file, offset 4 and count 8, the first call gives
// 6, the next 0, and the result is cut to 6. pread leaves the descriptor's own position alone, so
// calls do not depend on one another.
Result<std::string> RegularFile::read_at(std::uint64_t offset, std::size_t count) const {
  std::string out(count, '\0');
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = ::pread(fd_, out.data() + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error_text());
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

// The type is checked with fstat on the open descriptor, not by path, so the file examined is the
// one read later even if the name is replaced in between.
tl::expected<RegularFile, ReadFailure> open_regular_file(const fs::path& path) {
  using Kind = ReadFailure::Kind;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return tl::unexpected(ReadFailure{Kind::Os, last_os_error_text()});
  RegularFile file(fd, 0);  // closes on every early return
  struct stat st {};
  if (::fstat(fd, &st) != 0) return tl::unexpected(ReadFailure{Kind::Os, last_os_error_text()});
  // Opening a folder read-only succeeds, so the error that reading it would give is produced here.
  if (S_ISDIR(st.st_mode)) return tl::unexpected(ReadFailure{Kind::Os, os_error_text(EISDIR)});
  if (!S_ISREG(st.st_mode)) return tl::unexpected(ReadFailure{Kind::NotRegular, "not a regular file"});
  // The flag only kept the open from waiting; reads of a regular file never would.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // release() leaves `file` holding -1, so its destructor does not close the descriptor the result
  // now owns.
  return RegularFile(file.release(), static_cast<std::uint64_t>(st.st_size));
}

std::string too_large_text(std::uint64_t limit) {
  constexpr std::uint64_t kMiB = std::uint64_t{1024} * 1024;
  // Whole multiples read as MiB, other limits as exact bytes: 67108864 gives "64 MiB", 1572864
  // gives "1572864 字节".
  const std::string amount =
      limit % kMiB == 0 ? std::to_string(limit / kMiB) + " MiB" : std::to_string(limit) + " 字节";
  return "文件过大（超过 " + amount + "）";
}

tl::expected<std::string, ReadFailure> read_regular_file(const fs::path& path, std::uint64_t limit) {
  using Kind = ReadFailure::Kind;
  auto file = open_regular_file(path);
  if (!file) return tl::unexpected(std::move(file.error()));
  // Refuses from the size seen at opening, before anything is read; the check in the loop covers a
  // file that holds more than that size said.
  if (file->size() > limit) return tl::unexpected(ReadFailure{Kind::TooLarge, too_large_text(limit)});
  std::string out;
  out.reserve(static_cast<std::size_t>(file->size()));
  constexpr std::size_t kPiece = 1 << 20;
  for (;;) {
    auto piece = file->read_at(out.size(), kPiece);
    if (!piece) return tl::unexpected(ReadFailure{Kind::Os, std::move(piece.error())});
    if (piece->empty()) break;
    // Tested before appending, so `out` never exceeds the limit: with a limit of 1572864 a first
    // piece of 1048576 fits, and a second full one would make 2097152 and is refused.
    if (out.size() + piece->size() > limit) return tl::unexpected(ReadFailure{Kind::TooLarge, too_large_text(limit)});
    out += *piece;
  }
  return out;
}

Result<std::string> read_file_bytes(const fs::path& path, std::uint64_t limit) {
  auto bytes = read_regular_file(path, limit);
  if (!bytes) return fail(std::move(bytes.error().text));
  return std::move(*bytes);
}

Result<std::string> read_image_file(const fs::path& path) {
  return read_file_bytes(path, kImageFileLimit);
}

// The source is opened and checked first, so a missing or unsuitable one leaves the target
// untouched. A failure later on leaves a partial target behind.
Status copy_regular_file(const fs::path& from, const fs::path& to) {
  auto source = open_regular_file(from);
  if (!source) return fail(std::move(source.error().text));
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) return fail(last_os_error_text());
  // Serves only as the owner here: it closes the target on every early return.
  RegularFile target(out, 0);
  constexpr std::size_t kPiece = 1 << 20;
  for (std::uint64_t offset = 0;;) {
    auto piece = source->read_at(offset, kPiece);
    if (!piece) return fail(std::move(piece.error()));
    if (piece->empty()) break;
    offset += piece->size();
    std::size_t done = 0;
    while (done < piece->size()) {
      const ssize_t n = ::write(out, piece->data() + done, piece->size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail(n < 0 ? last_os_error_text() : std::string("failed to write whole buffer"));
      done += static_cast<std::size_t>(n);
    }
  }
  // Ownership is given up before closing, so the destructor cannot close the same number again,
  // and a write error reported at close still reaches the caller.
  if (::close(target.release()) != 0) return fail(last_os_error_text());
  return ok();
}

tl::expected<void, MoveError> move_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // These two errors mean that the flag or the call is not supported and lead to the fallback; any
  // other is final.
  if (errno != EINVAL && errno != ENOSYS) {
    return tl::unexpected(MoveError{last_os_error_text(), errno == EEXIST});
  }
  // File systems without RENAME_NOREPLACE: a hard link fails on an existing name, which keeps it.
  if (::link(from.c_str(), to.c_str()) != 0) return tl::unexpected(MoveError{last_os_error_text(), errno == EEXIST});
  // The file has both names at this point. If the old one cannot be removed, the new one is taken
  // back, so that a failed move leaves the file where it was.
  if (::unlink(from.c_str()) != 0) {
    const std::string e = last_os_error_text();
    ::unlink(to.c_str());
    return tl::unexpected(MoveError{e, false});
  }
  return {};
}

bool is_regular_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::int64_t unix_millis_now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  // A system clock set before 1970 gives 0, never a negative time.
  return ms < 0 ? 0 : ms;
}

}  // namespace marlix::files
