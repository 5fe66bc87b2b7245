#include "support/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "support/os_error.hpp"

namespace marlix::files {

Result<std::vector<fs::directory_entry>> list_dir(const fs::path& dir) {
  std::error_code ec;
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
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::string e = last_os_error_text();
      ::close(fd);
      return fail(e);
    }
    if (n == 0) {
      ::close(fd);
      return fail("failed to write whole buffer");
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return fail(last_os_error_text());
  return ok();
}

Result<std::string> read_file_bytes(const fs::path& path, std::uint64_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(last_os_error_text());
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const std::string e = last_os_error_text();
    ::close(fd);
    return fail(e);
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return fail(os_error_text(EISDIR));
  }
  if (static_cast<std::uint64_t>(st.st_size) > limit) {
    ::close(fd);
    return fail("File too large");
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::string e = last_os_error_text();
      ::close(fd);
      return fail(e);
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > limit) {
      ::close(fd);
      return fail("File too large");
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

tl::expected<void, MoveError> move_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) {
    return tl::unexpected(MoveError{last_os_error_text(), errno == EEXIST});
  }
  // File systems without RENAME_NOREPLACE: a hard link fails on an existing name, which keeps it.
  if (::link(from.c_str(), to.c_str()) != 0) return tl::unexpected(MoveError{last_os_error_text(), errno == EEXIST});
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
  return ms < 0 ? 0 : ms;
}

}  // namespace marlix::files
