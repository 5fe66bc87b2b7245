#include "canvas/own_files.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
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
  // Almost always there already: made only when opening finds nothing.
  const std::string n(name);
  const int fd = ::openat(parent.fd(), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return FolderHandle(fd);
  if (errno != ENOENT) return fail(last_os_error_text());
  if (::mkdirat(parent.fd(), n.c_str(), 0777) != 0 && errno != EEXIST) return fail(last_os_error_text());
  return open_folder(parent, name);
}

Result<FolderHandle> open_folder(const FolderHandle& parent, std::string_view name) {
  const int fd = ::openat(parent.fd(), std::string(name).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(last_os_error_text());
  return FolderHandle(fd);
}

namespace {

constexpr std::size_t kGatherBytes = 256u << 10;
constexpr std::uint64_t kCopyWindowBytes = std::uint64_t{8} << 20;

// A window of a file mapped for reading, unmapped when it goes.
class MappedWindow {
 public:
  MappedWindow(int fd, std::uint64_t base, std::size_t span)
      : span_(span), at_(::mmap(nullptr, span, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, static_cast<off_t>(base))) {}
  ~MappedWindow() {
    if (at_ != MAP_FAILED) ::munmap(at_, span_);
  }
  MappedWindow(const MappedWindow&) = delete;
  MappedWindow& operator=(const MappedWindow&) = delete;
  bool mapped() const { return at_ != MAP_FAILED; }
  char* bytes() const { return static_cast<char*>(at_); }

 private:
  std::size_t span_;
  void* at_;
};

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

Result<NewFile> NewFile::create(const FolderHandle& folder, std::string_view name) {
  const std::string n(name);
  // Unlinking a link removes the link only; a folder in the way stays and makes the exclusive create fail.
  if (::unlinkat(folder.fd(), n.c_str(), 0) != 0 && errno != ENOENT && errno != EISDIR) {
    return fail(last_os_error_text());
  }
  const int fd = ::openat(folder.fd(), n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return fail(last_os_error_text());
  return NewFile(fd);
}

void NewFile::add(std::string_view text) {
  if (!status_) return;
  if (buffer_.size() + text.size() > kGatherBytes) flush();
  if (text.size() >= kGatherBytes) {
    std::vector<iovec> iov{iovec{const_cast<char*>(text.data()), text.size()}};
    status_ = write_pieces(fd_.fd(), iov);
    return;
  }
  if (buffer_.capacity() == 0) buffer_.reserve(kGatherBytes);
  buffer_ += text;
}

void NewFile::add_all(const std::vector<std::string_view>& texts) {
  if (!status_) return;
  std::vector<iovec> iov;
  iov.reserve(texts.size() + 1);
  if (!buffer_.empty()) iov.push_back(iovec{buffer_.data(), buffer_.size()});
  for (const auto text : texts) {
    if (!text.empty()) iov.push_back(iovec{const_cast<char*>(text.data()), text.size()});
  }
  status_ = write_pieces(fd_.fd(), iov);
  buffer_.clear();
}

void NewFile::flush() {
  if (status_ && !buffer_.empty()) {
    std::vector<iovec> iov{iovec{buffer_.data(), buffer_.size()}};
    status_ = write_pieces(fd_.fd(), iov);
  }
  buffer_.clear();
}

// Straight from the old file's pages in the system's cache, mapped a window at a time: the write then copies each
// byte once, where reading through a buffer copies it twice; on ext4 a 100 MB history went out in about three fifths
// of the time (copy_file_range is slower still: the system carries it out page by page through a pipe). Only the
// system reads the mapping, so a file cut short behind the store's back fails the write ("Bad address"), not the
// process; cut inside a page, the mapping reads zeros past the end, so the file's size is checked once copied.
void NewFile::copy(int from, std::uint64_t offset, std::uint64_t length) {
  flush();
  const std::uint64_t end = offset + length;
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  while (status_ && length > 0) {
    const std::uint64_t base = offset - offset % page;
    const std::uint64_t take = std::min<std::uint64_t>(length, kCopyWindowBytes - (offset - base));
    const MappedWindow window(from, base, static_cast<std::size_t>(offset - base + take));
    if (!window.mapped()) {
      status_ = fail(last_os_error_text());
      break;
    }
    std::vector<iovec> iov{iovec{window.bytes() + (offset - base), static_cast<std::size_t>(take)}};
    status_ = write_pieces(fd_.fd(), iov);
    offset += take;
    length -= take;
  }
  struct stat st {};
  if (status_ && (::fstat(from, &st) != 0 || static_cast<std::uint64_t>(st.st_size) < end)) {
    status_ = fail("failed to write whole buffer");
  }
}

Status NewFile::close() {
  flush();
  const int fd = fd_.release();
  if (fd >= 0 && ::close(fd) != 0 && status_) status_ = fail(last_os_error_text());
  return status_;
}

Status write_new_file(const FolderHandle& folder, std::string_view name, const std::vector<std::string_view>& pieces) {
  auto file = NewFile::create(folder, name);
  if (!file) return fail(file.error());
  file->add_all(pieces);
  return file->close();
}

void remove_in(const FolderHandle& folder, std::string_view name) {
  ::unlinkat(folder.fd(), std::string(name).c_str(), 0);
}

namespace {

FileStamp stamp_from(const struct stat& st) {
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::int64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                   static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

}  // namespace

std::optional<FileStamp> stamp_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return stamp_from(st);
}

Result<OpenFile> open_whole_file(const fs::path& path) {
  // Non-blocking open: a FIFO in the file's place fails at once instead of waiting for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail(last_os_error_text());
  OpenFile file{FolderHandle(fd), {}};  // any descriptor: closed on every return
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(last_os_error_text());
  if (S_ISDIR(st.st_mode)) return fail(os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  file.stamp = stamp_from(st);
  return file;
}

Result<std::string> read_open_file(const OpenFile& file) {
  std::string out(static_cast<std::size_t>(file.stamp.size), '\0');
  std::size_t done = 0;
  char more[1 << 12];  // past the size it had: whatever it grew by
  for (;;) {
    const bool within = done < out.size();
    const ssize_t n = within ? ::pread(file.fd.fd(), out.data() + done, out.size() - done, static_cast<off_t>(done))
                             : ::pread(file.fd.fd(), more, sizeof more, static_cast<off_t>(done));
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

Result<std::optional<std::shared_ptr<const char[]>>> read_open_bytes(const OpenFile& file) {
  const auto size = static_cast<std::size_t>(file.stamp.size);
  auto out = std::make_shared_for_overwrite<char[]>(size);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(file.fd.fd(), out.get() + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(last_os_error_text());
    if (n == 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  return std::shared_ptr<const char[]>(std::move(out));
}

Result<std::string> read_whole_file(const fs::path& path) {
  auto file = open_whole_file(path);
  if (!file) return fail(file.error());
  return read_open_file(*file);
}

Status rename_in(const FolderHandle& folder, std::string_view from, std::string_view to) {
  if (::renameat(folder.fd(), std::string(from).c_str(), folder.fd(), std::string(to).c_str()) != 0) {
    return fail(last_os_error_text());
  }
  return ok();
}

}  // namespace marlix::canvas
