/*
 * Writes bytes to a temporary file in a hidden folder inside the target's folder, then moves it
 * into place. AtomicSaver creates the file and hands it over as a PendingSave, which takes
 * appends, is flushed and closed by finish, and gets its final name through replace or place_new.
 * One PendingSave at a time owns the descriptor and the temporary name.
 */
#include "support/atomic_save.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "support/os_error.hpp"
#include "support/owned_folders.hpp"

namespace marlix {
namespace {

std::string save_failed(const std::string& os_text) {
  return "保存失败: " + os_text;
}

// Syncing the folder helps the rename itself last through a crash. It is best effort: the file is
// already in place, so failures are not reported.
void sync_folder(const std::filesystem::path& folder) {
  const int dfd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  ::fsync(dfd);
  ::close(dfd);
}

}  // namespace

// The source is left with no descriptor, an empty path and placed_ set, so its destructor neither
// closes nor unlinks what now belongs here.
PendingSave::PendingSave(PendingSave&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      finished_(other.finished_),
      placed_(std::exchange(other.placed_, true)) {
  other.path_.clear();
}

PendingSave& PendingSave::operator=(PendingSave&& other) noexcept {
  if (this != &other) {
    // This object's own unplaced file goes first, or its descriptor and temporary file would be
    // left behind.
    discard();
    path_ = std::move(other.path_);
    other.path_.clear();
    fd_ = std::exchange(other.fd_, -1);
    finished_ = other.finished_;
    placed_ = std::exchange(other.placed_, true);
  }
  return *this;
}

PendingSave::~PendingSave() {
  discard();
}

void PendingSave::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!placed_ && !path_.empty()) ::unlink(path_.c_str());
  placed_ = true;
}

Status PendingSave::append(std::string_view bytes) {
  if (fd_ < 0) return fail(finished_ ? "file already closed" : "no file");
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than asked: if 60 of 100 are taken, the next turn sends the 40
    // from offset 60.
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error_text());
    }
    if (n == 0) return fail("failed to write whole buffer");
    done += static_cast<std::size_t>(n);
  }
  return ok();
}

Status PendingSave::finish() {
  if (finished_) return ok();
  if (fd_ < 0) return fail("no file");
  // Data must reach the disk before the rename, or a crash could leave the target's name on an
  // incomplete file.
  if (::fsync(fd_) != 0) return fail(last_os_error_text());
  const int rc = ::close(fd_);
  // Cleared even when close failed: the number may already belong to another open file, which
  // discard would then close.
  fd_ = -1;
  if (rc != 0) return fail(last_os_error_text());
  finished_ = true;
  return ok();
}

void PendingSave::placed(const std::filesystem::path& target) {
  placed_ = true;
  sync_folder(target.parent_path());
}

Status PendingSave::replace(const std::filesystem::path& target) {
  if (auto st = finish(); !st) return st;
  if (::rename(path_.c_str(), target.c_str()) != 0) return fail(last_os_error_text());
  placed(target);
  return ok();
}

tl::expected<void, files::MoveError> PendingSave::place_new(const std::filesystem::path& target) {
  if (auto st = finish(); !st) return tl::unexpected(files::MoveError{st.error(), false});
  // If the move fails, placed_ stays false and the temporary file is kept, so the caller can try
  // another name; finish then returns at once.
  auto moved = files::move_no_replace(path_, target);
  if (!moved) return moved;
  placed(target);
  return {};
}

Result<std::filesystem::path> AtomicSaver::working_folder(const std::filesystem::path& folder) {
  // The target folder is the user's and may be a link; the working folder in it must not be one, or the
  // temporary files would be made wherever a planted link points. Every working folder already starts with ".",
  // which is how Linux hides a folder.
  return owned_folders::make(folder, {kSavingFolderName});
}

Result<PendingSave> AtomicSaver::begin(const std::filesystem::path& working) {
  const std::uint64_t number = next_save_number_.fetch_add(1);
  std::filesystem::path path =
      working / ("marlix-" + std::to_string(::getpid()) + "-" + std::to_string(files::unix_millis_now()) + "-" +
                 std::to_string(number) + ".tmp");
  // O_EXCL refuses a name that exists, links included, so no other file is overwritten; the umask
  // narrows 0666.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return fail(last_os_error_text());
  return PendingSave(std::move(path), fd);
}

Result<std::filesystem::path> AtomicSaver::save(const std::filesystem::path& folder, std::string_view stem,
                                                std::string_view extension, std::string_view bytes) {
  // The extension brings its own dot: "shot" and ".png" give shot.png.
  std::filesystem::path target = folder / (std::string(stem) + std::string(extension));
  auto working = working_folder(folder);
  if (!working) return fail("创建临时保存目录失败: " + working.error());
  auto pending = begin(*working);
  if (!pending) return fail(save_failed(pending.error()));
  // From here on a failed return lets pending's destructor remove the temporary file.
  if (auto st = pending->append(bytes); !st) return fail(save_failed(st.error()));
  if (auto st = pending->replace(target); !st) return fail(save_failed(st.error()));
  return target;
}

}  // namespace marlix
