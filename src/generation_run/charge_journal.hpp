#pragma once
// Charges the maker's server may hold for a run that has not settled them yet, one small file each in the data
// folder, so that the next start can give back what a killed process left standing. An entry is written, and on
// disk, before its billing request goes out, and again with the billed task's id before the charge is used; it
// goes once the run has settled the charge (delivered, refunded or abandoned on purpose).
//
// The entry holds the server address and the log-in token the refund needs: the file is the user's alone (0600)
// and lives only as long as the charge is open.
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
  std::string server;    // as the run had it; the refund normalises it as the run's own refund does
  std::string token;
  // Absent: the billing request may have gone out, but its reply was never written down.
  std::optional<std::string> cloud_task_id;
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

// Every whole entry in `folder`. A file that does not read whole was cut by a crash while it was first written,
// before its billing went out: it is removed, with the temporary files of rewrites that never landed.
std::vector<RecordedCharge> read_open_charges(const fs::path& folder);

// Removes a recorded entry once what it held is settled; its folder is flushed so that it stays gone.
void forget_open_charge(const RecordedCharge& recorded);

}  // namespace marlix::generation_run
