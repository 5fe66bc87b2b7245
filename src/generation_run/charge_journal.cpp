#include "generation_run/charge_journal.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "json/value.hpp"
#include "support/os_error.hpp"

namespace marlix::generation_run {

namespace {

constexpr std::string_view kEntryPrefix = "charge-";
constexpr std::string_view kEntryExtension = ".json";
constexpr std::string_view kTemporaryPrefix = ".pending-";
// An entry is a few hundred bytes; anything much larger is not one of ours.
constexpr std::uintmax_t kLargestEntry = 64 * 1024;

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, so that a failing close is seen.
  bool close() { return ::close(std::exchange(fd_, -1)) == 0; }

 private:
  int fd_;
};

std::string entry_text(const OpenCharge& c) {
  json::Value v{{"kind", c.kind}, {"owner_id", c.owner_id}, {"server", c.server}, {"token", c.token}};
  v["cloud_task_id"] = c.cloud_task_id ? json::Value(*c.cloud_task_id) : json::Value();
  return v.dump();
}

std::optional<OpenCharge> parse_entry(const std::string& text) {
  const json::Value v = json::Value::parse(text, nullptr, false);
  if (!v.is_object()) return std::nullopt;
  for (const char* key : {"kind", "owner_id", "server", "token"}) {
    if (!v.contains(key) || !v[key].is_string()) return std::nullopt;
  }
  if (!v.contains("cloud_task_id") || !(v["cloud_task_id"].is_string() || v["cloud_task_id"].is_null())) {
    return std::nullopt;
  }
  OpenCharge c;
  c.kind = v["kind"].get<std::string>();
  c.owner_id = v["owner_id"].get<std::string>();
  c.server = v["server"].get<std::string>();
  c.token = v["token"].get<std::string>();
  if (v["cloud_task_id"].is_string()) c.cloud_task_id = v["cloud_task_id"].get<std::string>();
  return c;
}

Status sync_folder(const fs::path& folder) {
  Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return fail(last_os_error_text());
  if (::fsync(dir.get()) != 0) return fail(last_os_error_text());
  return ok();
}

// Writes `text` into the file `fd` names and flushes it; the file is removed on failure.
Status write_whole(const fs::path& path, int raw_fd, std::string_view text) {
  Descriptor fd(raw_fd);
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string why = last_os_error_text();
      ::unlink(path.c_str());
      return fail(why);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd.get()) != 0 || !fd.close()) {
    const std::string why = last_os_error_text();
    ::unlink(path.c_str());
    return fail(why);
  }
  return ok();
}

// A new file of our own in `folder` whose name starts with `prefix` and ends with `suffix`, written whole.
Result<fs::path> write_new_file(const fs::path& folder, std::string_view prefix, std::string_view suffix,
                                std::string_view text) {
  std::string name = (folder / (std::string(prefix) + "XXXXXX" + std::string(suffix))).string();
  const int fd = ::mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) return fail(last_os_error_text());
  ::fchmod(fd, 0600);
  if (auto st = write_whole(name, fd, text); !st) return fail(std::move(st.error()));
  return fs::path(name);
}

}  // namespace

JournalEntry::JournalEntry(JournalEntry&& other) noexcept
    : path_(std::exchange(other.path_, {})), charge_(std::move(other.charge_)) {}

JournalEntry& JournalEntry::operator=(JournalEntry&& other) noexcept {
  path_ = std::exchange(other.path_, {});
  charge_ = std::move(other.charge_);
  return *this;
}

Result<JournalEntry> JournalEntry::open(const fs::path& folder, OpenCharge charge) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(os_error_text(ec));
  auto written = write_new_file(folder, kEntryPrefix, kEntryExtension, entry_text(charge));
  if (!written) return fail(std::move(written.error()));
  if (auto st = sync_folder(folder); !st) {
    ::unlink(written->c_str());
    return fail(std::move(st.error()));
  }
  return JournalEntry(std::move(*written), std::move(charge));
}

Status JournalEntry::record_task_id(std::string cloud_task_id) {
  if (path_.empty()) return ok();
  OpenCharge updated = charge_;
  updated.cloud_task_id = std::move(cloud_task_id);
  const fs::path folder = path_.parent_path();
  auto written = write_new_file(folder, kTemporaryPrefix, "", entry_text(updated));
  if (!written) return fail(std::move(written.error()));
  if (::rename(written->c_str(), path_.c_str()) != 0) {
    const std::string why = last_os_error_text();
    ::unlink(written->c_str());
    return fail(why);
  }
  charge_ = std::move(updated);
  return sync_folder(folder);
}

void JournalEntry::remove() {
  if (path_.empty()) return;
  const fs::path path = std::exchange(path_, {});
  ::unlink(path.c_str());
  (void)sync_folder(path.parent_path());
}

std::optional<fs::path> charge_journal_folder(const std::optional<fs::path>& data_dir) {
  if (!data_dir) return std::nullopt;
  return *data_dir / kChargeJournalFolderName;
}

std::vector<RecordedCharge> read_open_charges(const fs::path& folder) {
  std::vector<RecordedCharge> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  bool removed = false;
  for (const fs::directory_entry& entry : it) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(kTemporaryPrefix)) {
      removed = ::unlink(entry.path().c_str()) == 0 || removed;
      continue;
    }
    if (!name.starts_with(kEntryPrefix) || !name.ends_with(kEntryExtension)) continue;
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uintmax_t>(st.st_size) > kLargestEntry) {
      continue;
    }
    std::string text;
    {
      Descriptor fd(::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
      if (fd.get() < 0) continue;
      text.resize(static_cast<std::size_t>(st.st_size));
      std::size_t got = 0;
      while (got < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      text.resize(got);
    }
    auto charge = parse_entry(text);
    if (!charge) {
      removed = ::unlink(entry.path().c_str()) == 0 || removed;
      continue;
    }
    out.push_back(RecordedCharge{std::move(*charge), entry.path()});
  }
  if (removed) (void)sync_folder(folder);
  return out;
}

void forget_open_charge(const RecordedCharge& recorded) {
  ::unlink(recorded.file.c_str());
  (void)sync_folder(recorded.file.parent_path());
}

}  // namespace marlix::generation_run
