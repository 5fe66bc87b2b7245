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
#include "support/text.hpp"

namespace marlix::generation_run {

namespace {

constexpr std::string_view kEntryPrefix = "charge-";
constexpr std::string_view kEntryExtension = ".json";
constexpr std::string_view kTemporaryPrefix = ".pending-";
// An owed charge whose refund is under way: no other caller sees it.
constexpr std::string_view kTakenPrefix = ".refunding-";
// An entry is a few hundred bytes; anything much larger is not one of ours.
constexpr std::uintmax_t kLargestEntry = std::uintmax_t{64} * 1024;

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
  json::Value v{{"kind", c.kind}, {"owner_id", c.owner_id}, {"server", c.server}, {"owed", c.owed}};
  v["cloud_task_id"] = c.cloud_task_id ? json::Value(*c.cloud_task_id) : json::Value();
  return v.dump();
}

// An entry an earlier build wrote may carry keys this one no longer writes: they are left unread, and go with the
// entry's next rewrite.
std::optional<OpenCharge> parse_entry(const std::string& text) {
  const json::Value v = json::Value::parse(text, nullptr, false);
  if (!v.is_object()) return std::nullopt;
  for (const char* key : {"kind", "owner_id", "server"}) {
    if (!v.contains(key) || !v[key].is_string()) return std::nullopt;
  }
  if (!v.contains("cloud_task_id") || !(v["cloud_task_id"].is_string() || v["cloud_task_id"].is_null())) {
    return std::nullopt;
  }
  if (v.contains("owed") && !v["owed"].is_boolean()) return std::nullopt;
  OpenCharge c;
  c.kind = v["kind"].get<std::string>();
  c.owner_id = v["owner_id"].get<std::string>();
  c.server = v["server"].get<std::string>();
  if (v["cloud_task_id"].is_string()) c.cloud_task_id = v["cloud_task_id"].get<std::string>();
  c.owed = v.contains("owed") && v["owed"].get<bool>();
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

// Replaces the entry at `path` whole with `charge`: a crash leaves the old entry or the new one.
Status rewrite_entry(const fs::path& path, const OpenCharge& charge) {
  const fs::path folder = path.parent_path();
  auto written = write_new_file(folder, kTemporaryPrefix, "", entry_text(charge));
  if (!written) return fail(std::move(written.error()));
  if (::rename(written->c_str(), path.c_str()) != 0) {
    const std::string why = last_os_error_text();
    ::unlink(written->c_str());
    return fail(why);
  }
  return sync_folder(folder);
}

// The entry in a regular file of ours, or none when the file is not one whole entry.
std::optional<OpenCharge> read_entry(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uintmax_t>(st.st_size) > kLargestEntry) {
    return std::nullopt;
  }
  std::string text;
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return std::nullopt;
  text.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return parse_entry(text);
}

bool is_entry_name(const std::string& name) {
  return name.starts_with(kEntryPrefix) && name.ends_with(kEntryExtension);
}

// Taken charges a dead process was refunding go back under their entry's name.
void return_taken_charges(const fs::path& folder) {
  std::vector<fs::path> taken;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(kTakenPrefix)) taken.push_back(it->path());
  }
  for (const fs::path& path : taken) {
    const std::string name = path.filename().string().substr(kTakenPrefix.size());
    if (is_entry_name(name)) {
      ::rename(path.c_str(), (folder / name).c_str());
    } else {
      ::unlink(path.c_str());
    }
  }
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
  if (auto st = rewrite_entry(path_, updated); !st) return st;
  charge_ = std::move(updated);
  return ok();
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
  return_taken_charges(folder);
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
    if (!is_entry_name(name)) continue;
    // Only what reads as a file of ours and does not parse is taken for a cut entry.
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uintmax_t>(st.st_size) > kLargestEntry) {
      continue;
    }
    auto charge = read_entry(entry.path());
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

Status mark_charge_owed(RecordedCharge& recorded) {
  OpenCharge updated = recorded.charge;
  updated.owed = true;
  if (auto st = rewrite_entry(recorded.file, updated); !st) return st;
  recorded.charge = std::move(updated);
  return ok();
}

std::string normalised_server(std::string_view server) {
  std::string_view s = text::trim(server);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::vector<RecordedCharge> take_owed_charges(const fs::path& folder, std::string_view server) {
  std::vector<RecordedCharge> out;
  const std::string wanted = normalised_server(server);
  if (wanted.empty()) return out;
  std::vector<fs::path> entries;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_entry_name(it->path().filename().string())) entries.push_back(it->path());
  }
  for (const fs::path& path : entries) {
    // A running run's entry is read, never touched: it is not owed.
    auto charge = read_entry(path);
    if (!charge || !charge->owed || !charge->cloud_task_id || normalised_server(charge->server) != wanted) continue;
    const fs::path taken = folder / (std::string(kTakenPrefix) + path.filename().string());
    // The rename is the taking: of callers racing for one entry, only one finds it still there.
    if (::rename(path.c_str(), taken.c_str()) != 0) continue;
    out.push_back(RecordedCharge{std::move(*charge), taken});
  }
  return out;
}

void return_owed_charge(const RecordedCharge& taken) {
  const std::string name = taken.file.filename().string();
  if (!name.starts_with(kTakenPrefix)) return;
  ::rename(taken.file.c_str(), (taken.file.parent_path() / name.substr(kTakenPrefix.size())).c_str());
}

}  // namespace marlix::generation_run
