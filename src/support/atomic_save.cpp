#include "support/atomic_save.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/files.hpp"
#include "support/os_error.hpp"

namespace marlix {
namespace {

// Closes and removes the temporary file unless the save completed.
class TempFile {
 public:
  explicit TempFile(std::filesystem::path path) : path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    close_fd();
    if (!committed_) ::unlink(path_.c_str());
  }
  bool open() {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    return fd_ >= 0;
  }
  int fd() const { return fd_; }
  int close_fd() {
    if (fd_ < 0) return 0;
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }
  void commit() { committed_ = true; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool committed_ = false;
};

std::string save_failed(const std::string& os_text) { return "保存失败: " + os_text; }

void sync_folder(const std::filesystem::path& folder) {
  const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  ::fsync(dfd);
  ::close(dfd);
}

}  // namespace

Result<std::filesystem::path> AtomicSaver::save(const std::filesystem::path& folder, std::string_view stem,
                                                std::string_view extension, std::string_view bytes) {
  std::filesystem::path target = folder / (std::string(stem) + std::string(extension));
  const std::filesystem::path working = folder / kSavingFolderName;
  std::error_code ec;
  std::filesystem::create_directories(working, ec);
  if (ec) return fail("创建临时保存目录失败: " + os_error_text(ec));
  // Every working folder already starts with ".", which is how Linux hides a folder.

  const std::uint64_t number = next_save_number_.fetch_add(1);
  TempFile temp(working / ("marlix-" + std::to_string(::getpid()) + "-" + std::to_string(files::unix_millis_now()) +
                           "-" + std::to_string(number) + ".tmp"));
  if (!temp.open()) return fail(save_failed(last_os_error_text()));

  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(temp.fd(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(save_failed(last_os_error_text()));
    }
    if (n == 0) return fail(save_failed("failed to write whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(temp.fd()) != 0) return fail(save_failed(last_os_error_text()));
  if (temp.close_fd() != 0) return fail(save_failed(last_os_error_text()));
  if (::rename(temp.path().c_str(), target.c_str()) != 0) return fail(save_failed(last_os_error_text()));
  temp.commit();
  sync_folder(folder);
  return target;
}

}  // namespace marlix
