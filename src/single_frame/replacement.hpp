#pragma once
// Replacing a batch output with another file while keeping the old one as a version backup, and undoing such a
// replacement when its rows did not commit.
//
// The replacement happens before the transaction that records it, so a process that dies in between would leave
// the new file under the old rows. Before the old output is touched, a small note in the data folder records how
// to undo it and how to tell whether its rows committed (a confirmation committed iff its version row exists; a
// restore iff its version's restored_at moved). The command drops the note once the rows are settled; at start-up
// every note left behind is settled the same way before the first command is answered.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.hpp"
#include "support/result.hpp"

namespace marlix::single_frame {

namespace fs = std::filesystem;

using MillisClock = std::function<std::int64_t()>;

// How the recovery tells whether the rows of a replacement committed.
struct CommitMark {
  enum class Kind { Confirmation, Restore };
  Kind kind = Kind::Confirmation;
  std::string version_id;                        // the version row written (confirmation) or restored (restore)
  std::optional<std::string> prior_restored_at;  // restore: the version's restored_at before
};

struct OutputReplacement {
  std::string replacement_path;            // the source, as text
  std::optional<std::string> backup_path;  // absent when nothing was at the output target
  fs::path note;                           // the undo note; remove with settle_replacement
};

struct ReplaceRequest {
  std::string batch_run_id;
  std::string batch_item_id;
  std::string output_target_path;
  std::string source_path;
  std::string label;  // "before_rework" or "before_restore"
};

// The folder of undo notes beside the database file.
fs::path pending_replacements_folder(const fs::path& database_file);

// The backup is created exclusively under .marlix_versions/{run}/{item} (the next name on EEXIST, "备份原澜影输出失败:
// {e}" once all 1000 names are taken); the source is copied into an exclusively created temporary file that is
// renamed over the output in one step and removed on every failure. The output is never missing or partly written.
Result<OutputReplacement> replace_with_backup(const fs::path& notes_folder, const CommitMark& mark,
                                              const ReplaceRequest& request, const MillisClock& now_ms);

// Puts the output back: the backup copied over it through a temporary file and a rename, or, without a backup, the
// output removed. "恢复原澜影输出失败: {e}" / "移除未提交的澜影输出失败: {e}".
Status revert_batch_output(std::string_view output_target_path, const std::optional<std::string>& backup_path,
                           const MillisClock& now_ms);

// The rows are settled (committed, or the output reverted): the note goes.
void settle_replacement(const OutputReplacement& replacement);

// Settles every note left by a process that ended mid-way: reverts each replacement whose rows did not commit and
// whose output still holds the placed bytes, removes its temporary file and its note. A note whose commit cannot
// be told yet (database error) stays for the next start. Returns how many replacements were reverted.
std::size_t recover_pending_replacements(db::Connection& connection, const fs::path& notes_folder);

}  // namespace marlix::single_frame
