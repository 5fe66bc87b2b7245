#include "canvas/own_files.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "support/os_error.hpp"

namespace marlix::canvas {

FolderHandle::FolderHandle(FolderHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FolderHandle& FolderHandle::operator=(FolderHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FolderHandle::~FolderHandle() {
  if (fd_ >= 0) ::close(fd_);
}

Result<FolderHandle> open_data_folder(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(last_os_error_text());
  return FolderHandle(fd);
}

Result<FolderHandle> open_own_folder(const FolderHandle& parent, std::string_view name) {
  const std::string n(name);
  if (::mkdirat(parent.fd(), n.c_str(), 0777) != 0 && errno != EEXIST) return fail(last_os_error_text());
  const int fd = ::openat(parent.fd(), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(last_os_error_text());
  return FolderHandle(fd);
}

namespace {

Status write_pieces(int fd, std::vector<iovec>& pieces) {
  std::size_t next = 0;
  while (next < pieces.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(pieces.size() - next, IOV_MAX));
    const ssize_t n = ::writev(fd, pieces.data() + next, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error_text());
    }
    if (n == 0) return fail("failed to write whole buffer");
    // Skip what went out; a piece written in part keeps its rest.
    auto left = static_cast<std::size_t>(n);
    while (next < pieces.size() && left >= pieces[next].iov_len) left -= pieces[next++].iov_len;
    if (left > 0) {
      pieces[next].iov_base = static_cast<char*>(pieces[next].iov_base) + left;
      pieces[next].iov_len -= left;
    }
  }
  return ok();
}

}  // namespace

Status write_new_file(const FolderHandle& folder, std::string_view name, const std::vector<std::string_view>& pieces) {
  const std::string n(name);
  // Unlinking a link removes the link only; a folder in the way stays and makes the exclusive create fail.
  if (::unlinkat(folder.fd(), n.c_str(), 0) != 0 && errno != ENOENT && errno != EISDIR) {
    return fail(last_os_error_text());
  }
  const int fd = ::openat(folder.fd(), n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return fail(last_os_error_text());
  std::vector<iovec> iov;
  iov.reserve(pieces.size());
  for (const auto piece : pieces) {
    if (!piece.empty()) iov.push_back(iovec{const_cast<char*>(piece.data()), piece.size()});
  }
  Status st = write_pieces(fd, iov);
  if (::close(fd) != 0 && st) st = fail(last_os_error_text());
  return st;
}

void remove_in(const FolderHandle& folder, std::string_view name) {
  ::unlinkat(folder.fd(), std::string(name).c_str(), 0);
}

Result<std::string> read_whole_file(const fs::path& path) {
  // Non-blocking open: a FIFO in the file's place fails at once instead of waiting for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail(last_os_error_text());
  const FolderHandle closing(fd);  // any descriptor: closed on every return
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(last_os_error_text());
  if (S_ISDIR(st.st_mode)) return fail(os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::string out(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  char more[1 << 12];  // past the size it had: whatever it grew by
  for (;;) {
    const bool within = done < out.size();
    const ssize_t n = within ? ::read(fd, out.data() + done, out.size() - done) : ::read(fd, more, sizeof more);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error_text());
    }
    if (n == 0) break;
    if (!within) out.append(more, static_cast<std::size_t>(n));
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

Status rename_in(const FolderHandle& folder, std::string_view from, std::string_view to) {
  if (::renameat(folder.fd(), std::string(from).c_str(), folder.fd(), std::string(to).c_str()) != 0) {
    return fail(last_os_error_text());
  }
  return ok();
}

}  // namespace marlix::canvas
