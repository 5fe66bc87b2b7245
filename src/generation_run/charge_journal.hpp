#pragma once
// Charges the maker's server may hold for a run that has not settled them yet, one small file each in the data
// folder, so that the next start can give back what a killed process left standing. An entry is written, and on
// disk, before its billing request goes out, and again with the billed task's id before the charge is used; it
// goes once the run has settled the charge (delivered, refunded or abandoned on purpose).
//
// An entry holds no secret: the log-in a refund needs is never written down. The next start marks what a dead
// run owes, and the refund goes out once a run command hands the core a log-in for that server again.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace marlix::generation_run {

namespace fs = std::filesystem;

inline constexpr std::string_view kChargeJournalFolderName = "open-charges";

// What is needed to settle a charge without the run that made it.
struct OpenCharge {
  std::string kind;      // which run made it: its recovery decides what the charge's owner becomes
  std::string owner_id;  // the run's task (or item) id
  std::string server;    // as the run had it; compared and refunded trimmed of blanks and trailing "/"
  // Absent: the billing request may have gone out, but its reply was never written down.
  std::optional<std::string> cloud_task_id;
  // Set by a start after the run's death: the charge is to be refunded at the next log-in for its server.
  bool owed = false;
};

// One entry on disk. Dropping the object leaves the file: an entry that its run never settled is the next start's
// to settle. Every call blocks on the disk (run it on the blocking pool).
class JournalEntry {
 public:
  JournalEntry() = default;
  JournalEntry(JournalEntry&& other) noexcept;
  JournalEntry& operator=(JournalEntry&& other) noexcept;
  JournalEntry(const JournalEntry&) = delete;
  JournalEntry& operator=(const JournalEntry&) = delete;
  ~JournalEntry() = default;

  // A new entry in `folder` (made when missing), flushed to disk with its folder before this returns.
  static Result<JournalEntry> open(const fs::path& folder, OpenCharge charge);

  // Rewrites the entry whole with the billed task's id (a crash leaves the old entry or the new one).
  Status record_task_id(std::string cloud_task_id);
  // The charge is settled: the entry goes. Nothing happens for an empty entry.
  void remove();

  bool empty() const { return path_.empty(); }
  const fs::path& path() const { return path_; }

 private:
  JournalEntry(fs::path path, OpenCharge charge) : path_(std::move(path)), charge_(std::move(charge)) {}
  fs::path path_;
  OpenCharge charge_;
};

// Where a process with this data folder keeps its entries; none without a data folder.
std::optional<fs::path> charge_journal_folder(const std::optional<fs::path>& data_dir);

struct RecordedCharge {
  OpenCharge charge;
  fs::path file;
};

// The start's read, before any run: every whole entry in `folder`. A file that does not read whole was cut by a
// crash while it was first written, before its billing went out: it is removed, with the temporary files of
// rewrites that never landed. An owed refund a dead process had taken is owed again.
std::vector<RecordedCharge> read_open_charges(const fs::path& folder);

// Removes a recorded entry once what it held is settled; its folder is flushed so that it stays gone.
void forget_open_charge(const RecordedCharge& recorded);

// Rewrites a recorded entry whole as owed (a crash leaves the old entry or the new one).
Status mark_charge_owed(RecordedCharge& recorded);

// The address as refunds use it and entries are matched by: trimmed, every trailing "/" stripped.
std::string normalised_server(std::string_view server);

// Takes every owed, named charge on `server` out of the reach of any other caller (each is taken once, however
// many callers race), while running runs write their own entries beside them. `file` is then the taken file.
std::vector<RecordedCharge> take_owed_charges(const fs::path& folder, std::string_view server);
// A taken charge that could not be settled now is owed again, for the next log-in.
void return_owed_charge(const RecordedCharge& taken);

}  // namespace marlix::generation_run
