/*
 * Creates files under names that must still be free, by copying or from bytes in memory. Both ways
 * open the target exclusively, write through write_all and end in finish_new_file, so success
 * means flushed and closed, and a failure after creation removes the partial file. Making the
 * folder entry itself durable is a separate step, left to the caller through sync_folder.
 */
#include "single_frame/file_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/os_error.hpp"

namespace marlix::single_frame {

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

files::MoveError os_failure(int code) {
  // The flag lets a caller tell a taken name from other failures.
  return files::MoveError{os_error_text(code), code == EEXIST};
}

// A write may take only part: of 65536 bytes with 40000 written, the next round sends the
// remaining 25536.
bool write_all(int fd, const char* data, std::size_t size, int& error) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Ends a new file: flushed and closed, or removed when either fails.
tl::expected<void, files::MoveError> finish_new_file(Fd& out, const std::filesystem::path& to) {
  if (::fsync(out.fd) != 0) {
    // Saved first, because unlink may overwrite errno.
    const int e = errno;
    ::unlink(to.c_str());
    return tl::unexpected(os_failure(e));
  }
  const int fd = out.fd;
  // Given up before closing, so the destructor cannot close the number again after another thread
  // has reused it.
  out.fd = -1;
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(to.c_str());
    return tl::unexpected(os_failure(e));
  }
  return {};
}

}  // namespace

tl::expected<void, files::MoveError> copy_file_exclusive(const std::filesystem::path& from,
                                                         const std::filesystem::path& to) {
  Fd in{::open(from.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return tl::unexpected(os_failure(errno));
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return tl::unexpected(os_failure(errno));
  // Opening a folder for reading succeeds, so it is caught here, before the target exists.
  if (S_ISDIR(st.st_mode)) return tl::unexpected(os_failure(EISDIR));
  Fd out{::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)};
  // No unlink here: with EEXIST the file belongs to someone else.
  if (out.fd < 0) return tl::unexpected(os_failure(errno));
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in.fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::unlink(to.c_str());
      return tl::unexpected(os_failure(e));
    }
    if (n == 0) break;
    int error = 0;
    if (!write_all(out.fd, buffer, static_cast<std::size_t>(n), error)) {
      ::unlink(to.c_str());
      return tl::unexpected(os_failure(error));
    }
  }
  return finish_new_file(out, to);
}

tl::expected<void, files::MoveError> write_file_exclusive(const std::filesystem::path& to, std::string_view bytes) {
  Fd out{::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)};
  if (out.fd < 0) return tl::unexpected(os_failure(errno));
  int error = 0;
  if (!write_all(out.fd, bytes.data(), bytes.size(), error)) {
    ::unlink(to.c_str());
    return tl::unexpected(os_failure(error));
  }
  return finish_new_file(out, to);
}

// Best effort: a folder that cannot be opened or flushed is not reported. An empty path means the
// current folder.
void sync_folder(const std::filesystem::path& folder) {
  Fd dir{::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd >= 0) ::fsync(dir.fd);
}

}  // namespace marlix::single_frame
