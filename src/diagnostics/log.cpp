#include "diagnostics/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "crypto/age.hpp"
#include "crypto/bech32.hpp"
#include "diagnostics/entry.hpp"
#include "diagnostics/redaction.hpp"
#include "support/files.hpp"
#include "support/os_error.hpp"

namespace marlix::diagnostics {

namespace fs = std::filesystem;

namespace {

// An append-only text in fixed segments. Bytes once written never change, so the writer can read a snapshot
// (the list of segments and a length, taken under the lock in time proportional to the number of segments)
// while callers go on appending behind it.
class SegmentedText {
 public:
  static constexpr std::size_t kSegment = std::size_t{64} * 1024;

  struct Snapshot {
    std::vector<std::shared_ptr<const char[]>> segments;
    std::size_t size = 0;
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

  Snapshot snapshot() const {
    Snapshot snap;
    snap.segments.assign(segments_.begin(), segments_.end());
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
// (a hidden temporary) are two whole files of one age stream: a rewrite brings the spare up to date by writing
// only the chunks that changed since it was current, then the two swap names. The path always names a complete
// file, the previous one until the rename.
struct RunFiles {
  std::optional<crypto::AgeAppendStream> stream;
  bool at_path = false;          // the path holds a file of this stream,
  std::size_t path_sealed = 0;   // with this many sealed chunks
  bool spare = false;            // the spare holds a whole file of this stream,
  std::size_t spare_sealed = 0;  // with this many sealed chunks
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
// Holds the file at the path for the moment the spare takes its name.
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

Status pwrite_all(int fd, std::string_view bytes, off_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error_text());
    }
    if (n == 0) return fail("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += n;
  }
  return ok();
}

// Brings the spare to the stream's state (on disk before anything is renamed, so that even a power cut leaves the
// previous file or the whole new one at the path), then swaps the names of the spare and the file at the path.
Status put_in_place(const fs::path& path, RunFiles& files) {
  const crypto::AgeAppendStream& stream = *files.stream;
  const fs::path spare = path.parent_path() / temporary_name_for(path);
  int fd = -1;
  if (files.spare) {
    fd = ::open(spare.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 && errno != ENOENT) return fail(last_os_error_text());
  }
  const bool whole = fd < 0;
  if (whole) fd = ::open(spare.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(last_os_error_text());
  const std::size_t from = whole ? 0 : files.spare_sealed;
  files.spare = false;  // until it is whole again
  auto give_up = [&](std::string text) -> Status {
    ::close(fd);
    return fail(std::move(text));
  };
  const std::size_t header = stream.header().size();
  const std::size_t sealed_end = header + stream.sealed_count() * crypto::AgeAppendStream::kSealedChunkSize;
  Status st = whole ? pwrite_all(fd, stream.header(), 0) : ok();
  if (st) {
    st = pwrite_all(fd, stream.sealed(from),
                    static_cast<off_t>(header + from * crypto::AgeAppendStream::kSealedChunkSize));
  }
  if (st) st = pwrite_all(fd, stream.last_chunk(), static_cast<off_t>(sealed_end));
  if (!st) return give_up(st.error());
  if (::ftruncate(fd, static_cast<off_t>(stream.file_size())) != 0 || ::fsync(fd) != 0) {
    return give_up(last_os_error_text());
  }
  if (::close(fd) != 0) return fail(last_os_error_text());

  // The file at the path keeps a second name while the spare is renamed over it, and becomes the spare after.
  const fs::path swap = path.parent_path() / swap_name_for(path);
  ::unlink(swap.c_str());
  const bool keep_old = files.at_path && ::link(path.c_str(), swap.c_str()) == 0;
  if (::rename(spare.c_str(), path.c_str()) != 0) {
    const std::string e = last_os_error_text();
    if (keep_old) ::unlink(swap.c_str());
    files.spare = true;
    files.spare_sealed = stream.sealed_count();
    return fail(e);
  }
  const std::size_t old_sealed = files.path_sealed;
  files.at_path = true;
  files.path_sealed = stream.sealed_count();
  if (keep_old) {
    if (::rename(swap.c_str(), spare.c_str()) == 0) {
      files.spare = true;
      files.spare_sealed = old_sealed;
    } else {
      ::unlink(swap.c_str());
    }
  }
  return ok();
}

// The run's file brought to `snap`: the stream seals what filled and encrypts the last chunk anew, and only those
// bytes are written.
Status write_run(Run& run, const SegmentedText::Snapshot& snap, std::string_view recipient) {
  if (!run.files.stream) {
    auto key = crypto::parse_age_x25519_recipient(recipient);
    if (!key) return fail("诊断公钥无效: " + key.error());
    auto stream = crypto::AgeAppendStream::start(*key);
    if (!stream) return fail("诊断日志加密失败: " + stream.error());
    run.files.stream.emplace(std::move(*stream));
  }
  run.files.stream->update(snap.size, [&](std::size_t i) {
    return std::string_view(snap.segments[i].get(),
                            std::min(SegmentedText::kSegment, snap.size - i * SegmentedText::kSegment));
  });
  if (auto st = put_in_place(run.path, run.files); !st) return fail("写入诊断日志失败: " + st.error());
  return ok();
}

// A run that is over needs no spare any more.
void drop_spare(Run& run) {
  if (!run.files.spare) return;
  ::unlink((run.path.parent_path() / temporary_name_for(run.path)).c_str());
  run.files.spare = false;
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
  std::condition_variable wake_writer;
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
      wake_writer.wait(lock, [&] { return !queue.empty() || stopping; });
      if (queue.empty()) return;  // stopping, and everything written
      // A steady stream of entries is gathered for a moment after each rewrite, so that a busy run costs a few
      // dozen rewrites a second, not one per entry; an entry after a quiet spell is written at once.
      wake_writer.wait_until(lock, last_write_end + kGather, [&] { return stopping; });
      std::shared_ptr<Run> run = std::move(queue.front());
      queue.pop_front();
      run->queued = false;
      const SegmentedText::Snapshot snap = run->text.snapshot();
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
