#include "diagnostics/log.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "crypto/age.hpp"
#include "crypto/bech32.hpp"
#include "diagnostics/entry.hpp"
#include "diagnostics/redaction.hpp"
#include "support/files.hpp"
#include "support/os_error.hpp"
#include "support/unique_fd.hpp"

namespace marlix::diagnostics {

namespace fs = std::filesystem;

namespace {

// An append-only text in fixed segments. Bytes once written never change, so the writer can read a snapshot
// (the segments it needs and a length, taken under the lock) while callers go on appending behind it.
class SegmentedText {
 public:
  static constexpr std::size_t kSegment = std::size_t{64} * 1024;

  struct Snapshot {
    std::size_t first = 0;  // the index of segments[0]; the ones before it were not asked for
    std::vector<std::shared_ptr<const char[]>> segments;
    std::size_t size = 0;

    std::string_view segment(std::size_t i) const {
      return std::string_view(segments[i - first].get(), std::min(kSegment, size - i * kSegment));
    }
  };

  void append(std::string_view s) {
    while (!s.empty()) {
      const std::size_t used = size_ % kSegment;
      if (used == 0) segments_.emplace_back(new char[kSegment]);
      const std::size_t n = std::min(kSegment - used, s.size());
      std::copy_n(s.data(), n, segments_.back().get() + used);
      size_ += n;
      s.remove_prefix(n);
    }
  }

  // The segments from `first` on.
  Snapshot snapshot(std::size_t first) const {
    Snapshot snap;
    snap.first = std::min(first, segments_.size());
    snap.segments.assign(segments_.begin() + static_cast<std::ptrdiff_t>(snap.first), segments_.end());
    snap.size = size_;
    return snap;
  }

  std::size_t size() const { return size_; }

 private:
  std::vector<std::shared_ptr<char[]>> segments_;
  std::size_t size_ = 0;
};

static_assert(SegmentedText::kSegment == crypto::kAgeChunkSize, "a segment of the text is a chunk of the file");

// The writer's side of a run's file, touched by the writer thread only. The file at the path and a spare beside it
// (a hidden temporary) are two whole files of one age stream, both kept open: a rewrite brings the spare up to
// date by writing only the bytes that differ from the stream's current state (its tail since the version it holds),
// then the two swap names in one step. The path always names a complete file, the previous one until the swap.
struct RunFiles {
  using Version = crypto::AgeAppendStream::Version;
  std::optional<crypto::AgeAppendStream> stream;
  UniqueFd at_path;  // open while the path holds a file of this stream,
  Version path_version;
  UniqueFd spare;  // open while the spare holds a whole file of this stream
  Version spare_version;
};

struct Run {
  explicit Run(fs::path p) : path(std::move(p)) {}
  fs::path path;
  SegmentedText text;  // the lines joined by "\n", no final line feed
  bool queued = false;
  bool cleaned_leftovers = false;
  RunFiles files;

  void append_line(std::string_view line) {
    if (text.size() != 0) text.append("\n");
    text.append(line);
  }
};

std::string temporary_name_for(const fs::path& file) {
  return "." + file.filename().native() + ".tmp";
}
// Holds the file at the path for the moment the spare takes its name, where the names cannot be exchanged.
std::string swap_name_for(const fs::path& file) {
  return "." + file.stem().native() + ".old.age.tmp";
}

bool is_leftover_temporary(const std::string& name) {
  static constexpr std::string_view kSuffix = ".age.tmp";
  return name.size() > kSuffix.size() + 1 && name.front() == '.' &&
         name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
}

// A write killed half-way leaves its temporary file behind; only this writer makes them, one at a time.
void remove_leftover_temporaries(const fs::path& dir) {
  auto entries = files::list_dir(dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (is_leftover_temporary(e.path().filename().native())) ::unlink(e.path().c_str());
  }
}

Status write_through_temporary(const fs::path& path, std::string_view bytes) {
  const fs::path tmp = path.parent_path() / temporary_name_for(path);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(last_os_error_text());
  auto give_up = [&](std::string text) -> Status {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(std::move(text));
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return give_up(last_os_error_text());
    }
    if (n == 0) return give_up("failed to write whole buffer");
    done += static_cast<std::size_t>(n);
  }
  // On disk before the rename, so that even a power cut leaves the old log or the whole new one.
  if (::fsync(fd) != 0) return give_up(last_os_error_text());
  if (::close(fd) != 0) {
    const std::string e = last_os_error_text();
    ::unlink(tmp.c_str());
    return fail(e);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const std::string e = last_os_error_text();
    ::unlink(tmp.c_str());
    return fail(e);
  }
  return ok();
}

// `parts` written one after the other from `offset` on, in as few calls as the kernel allows.
Status pwrite_all(int fd, std::array<std::string_view, 3> parts, off_t offset) {
  for (;;) {
    std::array<iovec, 3> iov{};
    int count = 0;
    for (const auto& part : parts) {
      if (part.empty()) continue;
      iov[static_cast<std::size_t>(count++)] = {const_cast<char*>(part.data()), part.size()};
    }
    if (count == 0) return ok();
    const ssize_t n = ::pwritev(fd, iov.data(), count, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error_text());
    }
    if (n == 0) return fail("failed to write whole buffer");
    offset += n;
    auto left = static_cast<std::size_t>(n);
    for (auto& part : parts) {
      const std::size_t k = std::min(left, part.size());
      part.remove_prefix(k);
      left -= k;
    }
  }
}

// Brings the spare to the stream's state and puts it on disk (before any name changes, so that even a power cut
// leaves the previous file or the whole new one at the path). A spare that is not a whole file of the stream is
// made anew. On failure the spare is closed, to be made anew next time.
Status bring_spare_up_to_date(const fs::path& spare_path, RunFiles& files) {
  const crypto::AgeAppendStream& stream = *files.stream;
  std::size_t from = 0;
  if (files.spare) {
    from = stream.shared_prefix(files.spare_version);
  } else {
    files.spare = UniqueFd(::open(spare_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!files.spare) return fail(last_os_error_text());
  }
  // The spare only ever holds an earlier version, never a longer file: writing up to the end is enough.
  Status st = pwrite_all(files.spare.get(), stream.bytes_from(from), static_cast<off_t>(from));
  if (st && ::fsync(files.spare.get()) != 0) st = fail(last_os_error_text());
  if (!st) {
    files.spare.reset();
    return st;
  }
  files.spare_version = stream.version();
  return ok();
}

enum class Swapped { yes, spare_gone, failed };

Swapped failed_rename(std::string& error) {
  const bool gone = errno == ENOENT;
  error = last_os_error_text();
  return gone ? Swapped::spare_gone : Swapped::failed;
}

// Where names cannot be exchanged: the file at the path keeps a second name while the spare is renamed over it,
// and becomes the spare after.
Swapped swap_through_a_link(const fs::path& path, const fs::path& spare, RunFiles& files, std::string& error) {
  const fs::path swap = path.parent_path() / swap_name_for(path);
  ::unlink(swap.c_str());
  const bool keep_old = ::link(path.c_str(), swap.c_str()) == 0;
  if (::rename(spare.c_str(), path.c_str()) != 0) {
    const Swapped failed = failed_rename(error);
    if (keep_old) ::unlink(swap.c_str());
    return failed;
  }
  std::swap(files.at_path, files.spare);
  std::swap(files.path_version, files.spare_version);
  if (!keep_old || ::rename(swap.c_str(), spare.c_str()) != 0) {
    if (keep_old) ::unlink(swap.c_str());
    files.spare.reset();
  }
  return Swapped::yes;
}

// The spare takes the path's name, and the file that had it becomes the spare, in one step.
Swapped swap_names(const fs::path& path, const fs::path& spare, RunFiles& files, std::string& error) {
  if (files.at_path) {
    if (::renameat2(AT_FDCWD, spare.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
      std::swap(files.at_path, files.spare);
      std::swap(files.path_version, files.spare_version);
      return Swapped::yes;
    }
    if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)
      return swap_through_a_link(path, spare, files, error);
    if (errno != ENOENT) return failed_rename(error);
  }
  // The first file of the run, or a file at the path that went (its name is free), or a spare that went (then
  // the rename fails too: what was written went to a file without a name).
  if (::rename(spare.c_str(), path.c_str()) != 0) return failed_rename(error);
  files.at_path = std::move(files.spare);
  files.path_version = files.spare_version;
  return Swapped::yes;
}

// The spare brought up to date and swapped with the file at the path. A spare whose name went (a later run's
// start removes leftover temporaries, or the folder was removed) is made anew once.
Status put_in_place(const fs::path& path, RunFiles& files) {
  const fs::path spare = path.parent_path() / temporary_name_for(path);
  for (int attempt = 0;; ++attempt) {
    if (auto st = bring_spare_up_to_date(spare, files); !st) return st;
    std::string error;
    const Swapped swapped = swap_names(path, spare, files, error);
    if (swapped == Swapped::yes) return ok();
    files.spare.reset();
    if (swapped == Swapped::failed || attempt == 1) return fail(error);
  }
}

// The run's file brought to `snap`: the stream seals what filled and extends the last chunk, and only the bytes
// that changed are written.
Status write_run(Run& run, const SegmentedText::Snapshot& snap, std::string_view recipient) {
  if (!run.files.stream) {
    auto key = crypto::parse_age_x25519_recipient(recipient);
    if (!key) return fail("诊断公钥无效: " + key.error());
    auto stream = crypto::AgeAppendStream::start(*key);
    if (!stream) return fail("诊断日志加密失败: " + stream.error());
    run.files.stream.emplace(std::move(*stream));
  }
  run.files.stream->update(snap.size, [&](std::size_t i) { return snap.segment(i); });
  if (auto st = put_in_place(run.path, run.files); !st) return fail("写入诊断日志失败: " + st.error());
  return ok();
}

// The first segment a write of `run` reads: the ones before it are sealed in its stream. Writer thread only.
std::size_t first_unsealed_segment(const Run& run) {
  return run.files.stream ? run.files.stream->sealed_count() : 0;
}

// A run that is over needs no spare any more, nor its files kept open.
void drop_spare(Run& run) {
  run.files.at_path.reset();
  if (!run.files.spare) return;
  ::unlink((run.path.parent_path() / temporary_name_for(run.path)).c_str());
  run.files.spare.reset();
}

}  // namespace

namespace {

Status write_encrypted_log_with(const fs::path& path, std::string_view recipient, std::string_view plaintext,
                                std::string& encrypted) {
  auto key = crypto::parse_age_x25519_recipient(recipient);
  if (!key) return fail("诊断公钥无效: " + key.error());
  if (auto st = crypto::age_encrypt_x25519_into(*key, plaintext, encrypted); !st) {
    return fail("诊断日志加密失败: " + st.error());
  }
  if (auto st = write_through_temporary(path, encrypted); !st) return fail("写入诊断日志失败: " + st.error());
  return ok();
}

}  // namespace

Status write_encrypted_log(const fs::path& path, std::string_view recipient, std::string_view plaintext) {
  std::string encrypted;
  return write_encrypted_log_with(path, recipient, plaintext, encrypted);
}

struct DiagnosticsLog::Impl {
  explicit Impl(std::string r) : recipient(std::move(r)) {}

  const std::string recipient;
  SecretRedactor redactor;

  mutable std::mutex mutex;
  std::condition_variable wake_writer;     // an entry for an idle writer
  std::condition_variable stop_gathering;  // only the end of the log cuts a gathering short
  std::condition_variable writer_idle;
  std::shared_ptr<Run> current;
  std::atomic<bool> has_run{false};           // lets record() skip all work before the first run without the lock
  std::deque<std::shared_ptr<Run>> queue;     // runs with lines not yet written, oldest first
  std::vector<std::shared_ptr<Run>> retired;  // earlier runs, whose spares go once they are written
  bool writing = false;
  bool stopping = false;
  std::int64_t last_file_millis = -1;
  WriterCounts counts;
  static constexpr std::chrono::milliseconds kGather{25};
  std::chrono::steady_clock::time_point last_write_end{};
  std::thread writer;

  // Under the lock. True when the writer must be woken (after the lock is released, so that it does not wake
  // only to wait for the lock).
  bool schedule(const std::shared_ptr<Run>& run) {
    if (run->queued) return false;
    run->queued = true;
    queue.push_back(run);
    if (!writer.joinable()) writer = std::thread([this] { write_loop(); });
    return true;
  }

  void write_loop() {
    std::unique_lock lock(mutex);
    for (;;) {
      // A steady stream of entries is gathered for a moment after each rewrite, so that a busy run costs a few
      // dozen rewrites a second, not one per entry; an entry after a quiet spell is written at once. The moment
      // is waited out first, on its own condition: entries that come meanwhile find no writer to wake, and a
      // busy writer sleeps once per rewrite.
      stop_gathering.wait_until(lock, last_write_end + kGather, [&] { return stopping; });
      wake_writer.wait(lock, [&] { return !queue.empty() || stopping; });
      if (queue.empty()) return;  // stopping, and everything written
      std::shared_ptr<Run> run = std::move(queue.front());
      queue.pop_front();
      run->queued = false;
      const SegmentedText::Snapshot snap = run->text.snapshot(first_unsealed_segment(*run));
      const bool clean = !run->cleaned_leftovers;
      run->cleaned_leftovers = true;
      writing = true;
      lock.unlock();

      if (clean) remove_leftover_temporaries(run->path.parent_path());
      // A failure is dropped: the lines stay in memory and the next entry's write puts them all in the file.
      const bool written = bool(write_run(*run, snap, recipient));

      lock.lock();
      std::vector<std::shared_ptr<Run>> over;
      std::erase_if(retired, [&](const std::shared_ptr<Run>& r) {
        if (r->queued) return false;
        over.push_back(r);
        return true;
      });
      lock.unlock();
      for (const auto& r : over) drop_spare(*r);
      lock.lock();
      last_write_end = std::chrono::steady_clock::now();
      writing = false;
      ++counts.writes;
      if (!written) ++counts.failures;
      if (queue.empty()) writer_idle.notify_all();
    }
  }
};

DiagnosticsLog::DiagnosticsLog(std::string recipient) : impl_(std::make_unique<Impl>(std::move(recipient))) {}

DiagnosticsLog::~DiagnosticsLog() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->wake_writer.notify_one();
  impl_->stop_gathering.notify_one();
  if (impl_->writer.joinable()) impl_->writer.join();
  for (const auto& run : impl_->retired) drop_spare(*run);
  if (impl_->current) drop_spare(*impl_->current);
}

void DiagnosticsLog::start_run(const fs::path& dir, json::Value summary) {
  impl_->redactor.redact(summary);
  std::string line = run_start_line_head(summary);
  std::int64_t file_millis = 0;
  {
    std::lock_guard lock(impl_->mutex);
    file_millis = std::max(files::unix_millis_now(), impl_->last_file_millis + 1);
    impl_->last_file_millis = file_millis;
  }
  auto run = std::make_shared<Run>(dir / ("debug-" + std::to_string(file_millis) + ".age"));
  finish_line(line, files::unix_millis_now());
  run->append_line(line);
  bool wake = false;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->current) impl_->retired.push_back(std::move(impl_->current));
    impl_->current = run;
    impl_->has_run.store(true);
    wake = impl_->schedule(run);
  }
  if (wake) impl_->wake_writer.notify_one();
}

void DiagnosticsLog::record(std::string_view level, std::string_view event, std::string_view message,
                            json::Value details) {
  if (!impl_->has_run.load()) return;
  impl_->redactor.redact(details);
  std::string line = entry_line_head(impl_->redactor.redact_text(level), impl_->redactor.redact_text(event),
                                     impl_->redactor.redact_text(message), details);
  bool wake = false;
  {
    std::lock_guard lock(impl_->mutex);
    finish_line(line, files::unix_millis_now());
    impl_->current->append_line(line);
    wake = impl_->schedule(impl_->current);
  }
  if (wake) impl_->wake_writer.notify_one();
}

void DiagnosticsLog::remember_secret(std::string_view secret) {
  impl_->redactor.remember(secret);
}

bool DiagnosticsLog::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  return impl_->writer_idle.wait_for(lock, timeout, [&] { return impl_->queue.empty() && !impl_->writing; });
}

std::optional<fs::path> DiagnosticsLog::current_file() const {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->current) return std::nullopt;
  return impl_->current->path;
}

DiagnosticsLog::WriterCounts DiagnosticsLog::writer_counts() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->counts;
}

}  // namespace marlix::diagnostics
