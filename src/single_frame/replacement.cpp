/*
 * Puts a chosen candidate in place of a batch output so that the change can be undone, even after
 * a crash. replace_with_backup() copies the old output aside, records the plan in a note, and only
 * then renames the new file over the target. The note stays until settle_replacement() removes it,
 * which belongs after the outcome is final; revert_batch_output() puts the old output back. Notes
 * left by a process that died are handled by recover_pending_replacements(), which asks the
 * database whether each change was committed.
 */
#include "single_frame/replacement.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "json/builders.hpp"
#include "json/writer.hpp"
#include "single_frame/file_ops.hpp"
#include "single_frame/store.hpp"
#include "support/files.hpp"
#include "support/os_error.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"

namespace marlix::single_frame {

namespace {

// Recovery tells finished notes from unfinished ones by these two endings: "5-0.json" is complete,
// "5-0.json.part" is not.
constexpr const char* kNoteSuffix = ".json";
constexpr const char* kPartSuffix = ".part";
// Bounds the search for a free name, both for backups and for notes.
constexpr int kBackupNames = 1000;

// lstat does not follow links, so a link that points nowhere still counts as an entry and its name
// is not taken as free.
bool entry_exists(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Returns the extension with its dot, as ".jpg", or an empty string when there is none.
std::string extension_of(const fs::path& p) {
  const auto name = paths::file_name(p);
  if (!name) return {};
  const auto ext = paths::extension_of_name(*name);
  return ext ? "." + *ext : std::string();
}

// A bare file name has no folder part, so it reads as the current folder.
fs::path folder_of(const fs::path& p) {
  auto parent = paths::parent_of(p);
  return parent && !parent->empty() ? *parent : fs::path(".");
}

// A new temporary file beside `target` holding the bytes of `from`; EEXIST tries the next name, so a stray file of
// an earlier run is never overwritten.
tl::expected<fs::path, files::MoveError> temporary_copy(const fs::path& from, const fs::path& target, std::int64_t ms,
                                                        int attempts) {
  files::MoveError last;
  for (int i = 0; i < attempts; ++i) {
    // With ms 5 the names tried are .marlix-replace-5.tmp, then .marlix-replace-5-1.tmp, and so
    // on.
    const std::string suffix = i == 0 ? "" : "-" + std::to_string(i);
    const fs::path tmp = folder_of(target) / (".marlix-replace-" + std::to_string(ms) + suffix + ".tmp");
    auto copied = copy_file_exclusive(from, tmp);
    if (copied) return tmp;
    last = copied.error();
    // Only a taken name is worth another try; a full disk or a missing source would fail the same
    // way under each name.
    if (!last.exists) break;
  }
  return tl::unexpected(last);
}

// These words are written into the note and compared again in committed(). Changing one would
// misread notes already on disk.
std::string kind_text(CommitMark::Kind k) {
  return k == CommitMark::Kind::Restore ? "restore" : "confirmation";
}

json::Value optional_text(const std::optional<std::string>& t) {
  return json::from_optional_text(t);
}

// Writes the note under a .part name first and moves it into place when it is complete and
// flushed, so a .json file is never half a note. Returns the final path, which the caller keeps in
// order to remove it later.
Result<fs::path> write_note(const fs::path& folder, const CommitMark& mark, const std::string& target,
                            const std::string& source, const std::optional<std::string>& backup, const fs::path& temp,
                            std::int64_t ms) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  // A folder that already exists is no error here.
  if (ec) return fail(os_error_text(ec));
  json::Value note = json::Value::object();
  note["kind"] = kind_text(mark.kind);
  note["versionId"] = mark.version_id;
  note["priorRestoredAt"] = optional_text(mark.prior_restored_at);
  note["target"] = target;
  note["source"] = source;
  note["backup"] = optional_text(backup);
  // Names the temporary file before it exists, so recovery can delete one that a crash left
  // behind.
  note["temp"] = temp.string();
  const std::string text = json::write(note);
  for (int i = 0; i < kBackupNames; ++i) {
    const fs::path final_path = folder / (std::to_string(ms) + "-" + std::to_string(i) + kNoteSuffix);
    // Saves useless work only; the exclusive create and the move that refuses to replace settle a
    // race for the name.
    if (entry_exists(final_path)) continue;
    fs::path part = final_path;
    part += kPartSuffix;
    auto written = write_file_exclusive(part, text);
    if (!written) {
      if (written.error().exists) continue;
      return fail(written.error().text);
    }
    auto moved = files::move_no_replace(part, final_path);
    if (!moved) {
      ::unlink(part.c_str());
      if (moved.error().exists) continue;
      return fail(moved.error().text);
    }
    // The note's folder entry is flushed before returning, so the note is on disk before the
    // caller touches the output.
    sync_folder(folder);
    return final_path;
  }
  return fail(os_error_text(EEXIST));
}

void remove_note(const fs::path& note) {
  // An empty path stands for a replacement without a note.
  if (note.empty()) return;
  ::unlink(note.c_str());
  sync_folder(folder_of(note));
}

}  // namespace

fs::path pending_replacements_folder(const fs::path& database_file) {
  return folder_of(database_file) / "pending_replacements";  // beside, not inside, the task folders
}

// The order of steps carries the guarantee: backup, note, temporary copy, rename. A failure before
// the rename leaves the target untouched, and once the note is written a failure here removes it
// again. Backups already made stay.
Result<OutputReplacement> replace_with_backup(const fs::path& notes_folder, const CommitMark& mark,
                                              const ReplaceRequest& r, const MillisClock& now_ms) {
  const fs::path source(r.source_path);
  const fs::path target(r.output_target_path);
  // A NUL would cut the path short at the system call and name another file.
  if (r.source_path.find('\0') != std::string::npos || !files::is_regular_file(source)) {
    return fail("候选图文件不存在，无法替换澜影结果");
  }
  const auto parent = paths::parent_of(target);
  // The core writes only to absolute paths: a relative one would land wherever the working folder is.
  if (!parent || !target.is_absolute() || r.output_target_path.find('\0') != std::string::npos) {
    return fail("无法解析澜影输出目标目录");
  }
  struct stat folder_st {};
  if (parent->empty() || ::stat(parent->c_str(), &folder_st) != 0 || !S_ISDIR(folder_st.st_mode)) {
    return fail("澜影输出目标目录不存在");
  }

  OutputReplacement out;
  out.replacement_path = paths::path_to_text(source);
  // Without an old output there is nothing to back up, and backup_path stays empty; a revert then
  // deletes the target instead of restoring it.
  if (entry_exists(target)) {
    // Ids become folder names here: one plain component each, or nothing is written.
    if (!is_plain_component(r.batch_run_id) || !is_plain_component(r.batch_item_id)) {
      return fail("创建澜影版本备份目录失败: " + os_error_text(EINVAL));
    }
    const fs::path folder = *parent / ".marlix_versions" / r.batch_run_id / r.batch_item_id;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail("创建澜影版本备份目录失败: " + os_error_text(ec));
    // The backup takes the target's extension, then the source's, then ".png". A target named "a"
    // with a source "b.jpg" gives a ".jpg" backup.
    std::string ext = extension_of(target);
    if (ext.empty()) ext = extension_of(source);
    if (ext.empty()) ext = ".png";
    // With label "v1" at time 5 and extension ".png" the names tried are v1_5.png, v1_5-1.png, up
    // to v1_5-999.png.
    const std::string stamp = r.label + "_" + std::to_string(now_ms());
    std::optional<fs::path> backup;
    for (int n = 0; n < kBackupNames && !backup; ++n) {
      const fs::path candidate = folder / (stamp + (n == 0 ? "" : "-" + std::to_string(n)) + ext);
      if (entry_exists(candidate)) continue;
      auto copied = copy_file_exclusive(target, candidate);
      if (copied) {
        backup = candidate;
      } else if (!copied.error().exists) {
        return fail("备份原澜影输出失败: " + copied.error().text);
      }
    }
    if (!backup) return fail("备份原澜影输出失败: " + os_error_text(EEXIST));
    // Makes the backup's folder entry durable before the note refers to it.
    sync_folder(folder);
    out.backup_path = paths::path_to_text(*backup);
  }

  const std::int64_t ms = now_ms();
  // One fixed name without retries, because the note has to state it before the file is made. It
  // lies in the target's folder so that the rename stays within one filesystem.
  const fs::path planned_temp = *parent / (".marlix-replace-" + std::to_string(ms) + ".tmp");
  auto note = write_note(notes_folder, mark, r.output_target_path, r.source_path, out.backup_path, planned_temp, ms);
  if (!note) return fail("替换澜影输出失败: " + note.error());
  out.note = *note;

  auto temp = copy_file_exclusive(source, planned_temp);
  if (!temp) {
    // The output has not changed yet, so the note would only give recovery needless work.
    remove_note(out.note);
    return fail("复制候选图到临时文件失败: " + temp.error().text);
  }
  // rename(2) puts the whole new file in place in one step: the output is the old file or the new one.
  if (::rename(planned_temp.c_str(), target.c_str()) != 0) {
    // Taken before the unlink below, which may overwrite errno.
    const std::string e = last_os_error_text();
    ::unlink(planned_temp.c_str());
    remove_note(out.note);
    return fail("替换澜影输出失败: " + e);
  }
  sync_folder(*parent);
  // The note is still on disk at this point. The caller has to pass the result to
  // settle_replacement() once the outcome is final, or the next recovery will look at it again.
  return out;
}

// With a backup, a copy of it is renamed over the target and the backup itself stays where it is.
// Without one, the replacement had created the output, so the target is removed.
Status revert_batch_output(std::string_view output_target_path, const std::optional<std::string>& backup_path,
                           const MillisClock& now_ms) {
  const fs::path target{std::string(output_target_path)};
  // A blank backup path counts as no backup.
  if (backup_path && !text::is_blank(*backup_path)) {
    auto temp = temporary_copy(fs::path(*backup_path), target, now_ms(), 100);
    if (!temp) return fail("恢复原澜影输出失败: " + temp.error().text);
    if (::rename(temp->c_str(), target.c_str()) != 0) {
      const std::string e = last_os_error_text();
      ::unlink(temp->c_str());
      return fail("恢复原澜影输出失败: " + e);
    }
    sync_folder(folder_of(target));
    return ok();
  }
  // An output that is already gone needs no work and counts as success.
  if (!entry_exists(target)) return ok();
  if (::unlink(target.c_str()) != 0) return fail("移除未提交的澜影输出失败: " + last_os_error_text());
  sync_folder(folder_of(target));
  return ok();
}

void settle_replacement(const OutputReplacement& replacement) {
  remove_note(replacement.note);
}

namespace {

// Committed, not committed, or not known (the database could not answer).
Result<bool> committed(db::Connection& connection, const std::string& kind, const std::string& version_id,
                       const std::optional<std::string>& prior_restored_at) {
  auto stmt = db::Statement::prepare(connection, "SELECT restored_at FROM batch_item_versions WHERE id = ?1");
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto st = stmt->bind(1, version_id); !st) return fail(std::move(st.error()));
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  // The version row is missing, so the transaction that would have written it did not commit.
  if (!*row) return false;
  // A confirmation adds the version row, so finding the row is enough. A restore works on a row
  // that already existed, so its restored_at must differ from the value noted beforehand: none
  // before and a time now means committed, the same value on both sides means not.
  if (kind == "confirmation") return true;
  auto restored_at = stmt->optional_text(0);
  if (!restored_at) return fail(std::move(restored_at.error()));
  return *restored_at != prior_restored_at;
}

// Whether two files hold the same bytes; none when either cannot be read.
std::optional<bool> same_bytes(const fs::path& a, const fs::path& b) {
  std::FILE* fa = std::fopen(a.c_str(), "rb");
  if (!fa) return std::nullopt;
  std::FILE* fb = std::fopen(b.c_str(), "rb");
  if (!fb) {
    std::fclose(fa);
    return std::nullopt;
  }
  std::optional<bool> same = true;
  char ba[1 << 15], bb[1 << 15];
  for (;;) {
    const std::size_t na = std::fread(ba, 1, sizeof ba, fa);
    const std::size_t nb = std::fread(bb, 1, sizeof bb, fb);
    // Files of different length differ in the size of some block: 40000 and 50000 bytes both give
    // 32768 first, then 7232 against 17232.
    if (na != nb || std::memcmp(ba, bb, na) != 0) {
      same = false;
      break;
    }
    // A short block means the end of the file or a read error; ferror tells the two apart.
    if (na < sizeof ba) {
      if (std::ferror(fa) || std::ferror(fb)) same = std::nullopt;
      break;
    }
  }
  std::fclose(fa);
  std::fclose(fb);
  return same;
}

// A missing key and a null value both read as none, which is how a note without a backup comes
// back.
std::optional<std::string> note_text(const json::Value& v, const char* key) {
  const auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// Goes through the notes left by earlier runs and returns how many outputs were put back. Notes
// that cannot be read, parsed or answered by the database stay for a later start.
std::size_t recover_pending_replacements(db::Connection& connection, const fs::path& notes_folder) {
  auto entries = files::list_dir(notes_folder);
  // No readable folder means no pending notes.
  if (!entries) return 0;
  std::size_t reverted = 0;
  for (const auto& entry : *entries) {
    const fs::path note = entry.path();
    const std::string name = note.filename().string();
    if (name.ends_with(kPartSuffix)) {
      // A note that was never completed: the output had not been touched yet.
      ::unlink(note.c_str());
      continue;
    }
    if (!name.ends_with(kNoteSuffix)) continue;
    auto text = files::read_file_bytes(note, 1 << 20);
    if (!text) continue;
    json::Value v;
    try {
      v = json::Value::parse(*text);
    } catch (...) {
      continue;  // unreadable: kept for a look by hand rather than guessed at
    }
    if (!v.is_object()) continue;
    const auto kind = note_text(v, "kind");
    const auto version_id = note_text(v, "versionId");
    const auto target = note_text(v, "target");
    // Without these three neither the database question nor a revert is possible, so the note is
    // left alone.
    if (!kind || !version_id || !target) continue;
    auto done = committed(connection, *kind, *version_id, note_text(v, "priorRestoredAt"));
    if (!done) continue;  // asked again at the next start
    // Only the file this replacement placed is undone: a process that died before its rename left the old
    // output in place, and nothing else may be overwritten on the strength of an old note.
    const auto source = note_text(v, "source");
    if (!*done && (!source || same_bytes(*target, *source) != false)) {
      // Only a revert that succeeds is counted.
      if (revert_batch_output(*target, note_text(v, "backup"), files::unix_millis_now)) ++reverted;
    }
    if (const auto temp = note_text(v, "temp")) {
      // Left over when the process died between the copy and the rename; after a rename the name
      // no longer exists and the check skips it.
      if (files::is_regular_file(*temp)) ::unlink(temp->c_str());
    }
    remove_note(note);
  }
  return reverted;
}

}  // namespace marlix::single_frame
