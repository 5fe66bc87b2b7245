// Batch result versions: the output replacement with its backup, confirmation and restore with their rows and
// events, the undo when the rows do not commit (also after the process died), and the version list.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <future>
#include <thread>

#include "json/writer.hpp"
#include "json_keys.hpp"
#include "single_frame/commands.hpp"
#include "single_frame/replacement.hpp"
#include "single_frame_fixture.hpp"

namespace marlix::testing {
namespace {

using json::Value;
using single_frame::CommitMark;
using single_frame::ReplaceRequest;

// A batch run "r" whose item "i" has its output at out/a.png, a rework task "t" with two generated candidates.
class Versions : public SingleFrameTest {
 protected:
  // The base set-up runs first because the paths and rows here build on its folder and database.
  // Rows go in parent first, run, item, task, then candidates, since each names the id planted
  // before it. The three files hold different bytes, so reading a.png or a backup tells which of
  // them was placed or saved.
  void SetUp() override {
    SingleFrameTest::SetUp();
    out = dir().path() / "out";
    staging = dir().path() / "staging";
    fs::create_directories(out);
    fs::create_directories(staging);
    target = out / "a.png";
    write_text_file(target, "old output");
    write_text_file(staging / "c1.png", "candidate one");
    write_text_file(staging / "c2.png", "candidate two");
    add_run("r", 1);
    plant_item("r", "i", target);
    plant_rework_task("t", "r", "i", target);
    plant_candidate("c1", "t", staging / "c1.png");
    plant_candidate("c2", "t", staging / "c2.png");
  }
  std::vector<std::pair<std::string, std::string>> events() { return host_events(); }
  std::vector<std::pair<std::string, std::string>> host_events();
  // The folder lies beside the output and is keyed by run id and item id, so a request for another
  // item, such as i2 further down, puts its backups elsewhere.
  fs::path versions_folder() const { return out / ".marlix_versions" / "r" / "i"; }
  // The folder comes from the database path through the same function the production code offers,
  // so an empty listing here means that no replacement is still waiting to be settled or undone.
  fs::path notes() const { return single_frame::pending_replacements_folder(dir().path() / "data" / "marlix.db"); }

  // Another connection holds a write transaction for one second, well inside the busy timeout; the holder joins
  // when the returned thread goes.
  std::jthread hold_write_lock_for_a_second() {
    // The promise tells the caller when the holder has passed its BEGIN IMMEDIATE. Without that
    // handshake the tested command could run before the lock is taken and would never have to
    // wait.
    std::promise<void> locked;
    auto held = locked.get_future();
    // The lambda is mutable because set_value changes the promise it owns. The thread opens its
    // own connection and uses the fixture through this, so it must be joined before the fixture
    // goes.
    std::jthread holder([this, locked = std::move(locked)]() mutable {
      auto c = connect();
      (void)c.execute("BEGIN IMMEDIATE");
      locked.set_value();
      std::this_thread::sleep_for(std::chrono::seconds(1));
      (void)c.execute("COMMIT");
    });
    held.wait();
    return holder;
  }

  fs::path out, staging, target;
};

// The cast is unchecked: it is valid only as long as the fixture installs a RecordingHost as the
// core's host.
std::vector<std::pair<std::string, std::string>> Versions::host_events() {
  // The recording host of the fixture's core.
  return static_cast<RecordingHost&>(core().host).events();
}

TEST_F(Versions, ConfirmationReplacesTheOutputByteExactAndRecordsEverything) {
  // The item starts out rejected so that the approval made by the confirmation is a visible
  // change, and so that a later restore has to bring back this earlier mark and not some default.
  exec("UPDATE batch_items SET review_status = 'rejected' WHERE id = 'i'");
  const Value reply = ok("confirm_single_frame_candidate", R"({"taskId":"t","candidateId":"c1"})");
  EXPECT_EQ(read_text_file(target), "candidate one");
  const auto backups = listing(versions_folder());
  ASSERT_EQ(backups.size(), 1u);
  const std::string backup_name = backups.begin()->first;
  EXPECT_TRUE(backup_name.starts_with("before_rework_") && backup_name.ends_with(".png")) << backup_name;
  // The backup holds the bytes from before the replacement, so it must be made before the
  // candidate takes the output's place.
  EXPECT_EQ(backups.begin()->second, "old output");
  EXPECT_EQ(listing(out).size(), 5u);  // a.png, the three folders and the backup: no temporary file
  EXPECT_TRUE(listing(notes()).empty());

  EXPECT_EQ(keys_of(reply), (std::vector<std::string>{"task", "batchItem", "version"}));
  const Value& version = reply["version"];
  EXPECT_TRUE(std::string(version["id"]).starts_with("batch-version-"));
  EXPECT_EQ(version["backupPath"], (versions_folder() / backup_name).string());
  EXPECT_EQ(version["replacementPath"], (staging / "c1.png").string());
  EXPECT_EQ(version["outputTargetPath"], target.string());
  EXPECT_EQ(version["restoredAt"], nullptr);
  EXPECT_EQ(keys_of(reply["batchItem"]),
            (std::vector<std::string>{"id", "batchRunId", "index", "total", "fileName", "originalPath", "inputImageUrl",
                                      "outputPath", "currentResultPath", "status", "reviewStatus", "progressText",
                                      "errorMessage", "retryCount", "createdAt", "startedAt", "completedAt"}));
  EXPECT_EQ(reply["batchItem"]["status"], "reworked");
  EXPECT_EQ(reply["batchItem"]["reviewStatus"], "approved");
  EXPECT_EQ(reply["batchItem"]["progressText"], "已单帧返修");
  EXPECT_EQ(reply["task"]["status"], "confirmed");
  EXPECT_EQ(reply["task"]["currentImagePath"], (staging / "c1.png").string());
  EXPECT_EQ(scalar("SELECT status FROM batch_runs"), "completed");
  EXPECT_EQ(scalar("SELECT status FROM single_frame_candidates WHERE id = 'c1'"), "confirmed");

  // Exactly two events, in this order: the item's first, then the task's.
  const auto ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].first, "batch-item-event");
  const Value item_event = Value::parse(ev[0].second);
  // The event's keys come in alphabetical order, while the reply's batchItem lists its keys in a
  // fixed order of its own. Both orders are part of what is checked, so a new field must be put in
  // the right place in each.
  EXPECT_EQ(
      keys_of(item_event),
      (std::vector<std::string>{"batchRunId", "creditsCost", "currentResultPath", "errorMessage", "fileName", "index",
                                "inputImageUrl", "itemId", "originalPath", "outputPath", "outputTargetPath",
                                "progressText", "retryCount", "reviewStatus", "status", "total", "type"}));
  EXPECT_EQ(item_event["type"], "item_completed");
  EXPECT_EQ(item_event["outputPath"], target.string());
  EXPECT_EQ(item_event["total"], 1);
  EXPECT_EQ(ev[1].first, "single-frame-event");
  EXPECT_EQ(ev[1].second,
            R"({"errorMessage":null,"message":"候选图已确认并写回澜影","status":"confirmed","taskId":"t",)"
            R"("type":"task_completed"})");

  // A second candidate of the same task: the first goes back to generated, its bytes become the new backup.
  const Value second = ok("confirm_single_frame_candidate", R"({"taskId":"t","candidateId":"c2"})");
  EXPECT_EQ(read_text_file(target), "candidate two");
  EXPECT_EQ(read_text_file(std::string(second["version"]["backupPath"])), "candidate one");
  // The ordered subselect gives group_concat its rows by id, so the joined text can be compared as
  // a whole.
  EXPECT_EQ(scalar("SELECT group_concat(id || ':' || status, ',') FROM (SELECT * FROM single_frame_candidates "
                   "ORDER BY id)"),
            "c1:generated,c2:confirmed");
  EXPECT_NE(second["version"]["id"], version["id"]);
  // Confirming is not repeatable: a candidate that is already confirmed is refused, where doing it
  // again would back up the candidate's own bytes as if they were an earlier output.
  EXPECT_EQ(error("confirm_single_frame_candidate", R"({"taskId":"t","candidateId":"c2"})"),
            "只有未确认候选图可以执行替换");

  // Restoring the first version puts back the output from before any rework, and with it what went with that
  // file: the item's status and review mark, the task's status, no candidate confirmed.
  const std::string first_id = version["id"];
  // Each restore is checked for the same three things: the restored version gets a restoredAt, the
  // item's progress text changes, and the last event sent is the item's, with the same text.
  const auto restore = [&](const std::string& id) {
    const Value restored = ok("restore_batch_item_version", R"({"versionId":")" + id + R"("})");
    EXPECT_NE(restored["version"]["restoredAt"], nullptr);
    EXPECT_EQ(restored["batchItem"]["progressText"], "已回滚澜影版本");
    EXPECT_EQ(events().back().first, "batch-item-event");
    EXPECT_EQ(Value::parse(events().back().second)["progressText"], "已回滚澜影版本");
    return restored;
  };
  const auto candidates = [&] {
    return scalar(
        "SELECT group_concat(id || ':' || status, ',') FROM (SELECT * FROM single_frame_candidates "
        "ORDER BY id)");
  };
  // The first version's backup holds "old output", because it was made when c1 replaced the
  // original. Going back to it therefore skips past both c1 and c2.
  Value restored = restore(first_id);
  EXPECT_EQ(read_text_file(target), "old output");
  EXPECT_EQ(restored["batchItem"]["status"], "completed");
  EXPECT_EQ(restored["batchItem"]["reviewStatus"], "rejected");
  EXPECT_EQ(restored["task"]["status"], "completed");
  EXPECT_EQ(candidates(), "c1:generated,c2:generated");
  EXPECT_EQ(Value::parse(events().back().second)["reviewStatus"], "rejected");
  // The rework the restore replaced is a version of its own, listed first.
  Value listed = ok("get_batch_item_versions", R"({"batchRunId":"r","batchItemId":"i"})");
  // Two confirmations and one restore make three: a restore adds a version and does not remove the
  // one it goes back to.
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(read_text_file(std::string(listed[0]["backupPath"])), "candidate two");
  // For a version made by a restore, the replacement is the backup file that was put back, not a
  // candidate's image.
  EXPECT_EQ(listed[0]["replacementPath"], version["backupPath"]);
  // The restore stamps the version it went back to. The version it creates starts unstamped, as
  // nobody has restored that one yet.
  EXPECT_EQ(listed[0]["restoredAt"], nullptr);
  EXPECT_TRUE(std::string(listed[0]["backupPath"]).find("before_restore_") != std::string::npos);
  // A restored candidate can be confirmed again.
  const Value reconfirmed = ok("confirm_single_frame_candidate", R"({"taskId":"t","candidateId":"c2"})");
  EXPECT_EQ(read_text_file(target), "candidate two");
  EXPECT_EQ(reconfirmed["batchItem"]["reviewStatus"], "approved");

  // Restoring the listed rework applies it again: the item reworked and approved, its candidate confirmed.
  restore(first_id);
  listed = ok("get_batch_item_versions", R"({"batchRunId":"r","batchItemId":"i"})");
  // The newest version was made by the restore just before and its backup holds "candidate two".
  // Restoring it undoes that restore, which is why the item and task states of the rework have to
  // come back along with the bytes.
  restored = restore(std::string(listed[0]["id"]));
  EXPECT_EQ(read_text_file(target), "candidate two");
  EXPECT_EQ(restored["batchItem"]["status"], "reworked");
  EXPECT_EQ(restored["batchItem"]["reviewStatus"], "approved");
  EXPECT_EQ(restored["task"]["status"], "confirmed");
  EXPECT_EQ(candidates(), "c1:generated,c2:confirmed");

  // The same version restores again and again; each restore keeps what it replaced.
  restored = restore(first_id);
  EXPECT_EQ(read_text_file(target), "old output");
  EXPECT_EQ(restored["batchItem"]["reviewStatus"], "rejected");
  std::size_t before_restore = 0;
  // Backups from confirmations and from restores share this folder and differ by name prefix, so
  // the restores' files are picked out by theirs.
  for (const auto& [name, bytes] : listing(versions_folder())) {
    if (name.starts_with("before_restore_")) ++before_restore;
  }
  // There were four restores: to the first version, to it again after c2 was reconfirmed, to the
  // listed rework, and to the first version once more.
  EXPECT_EQ(before_restore, 4u);
  // Three confirmations (c1, c2, c2 again) and four restores give seven rows. Each replacement
  // leaves one.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM batch_item_versions"), "7");
}

TEST_F(Versions, RefusalsAnswerTheirTextAndChangeNothing) {
  exec("INSERT INTO single_frame_tasks (id, source_type, status) VALUES ('local', 'local_image', 'draft')");
  // A run id of spaces only must count as missing; the item id in the next row tests the same for
  // the item.
  plant_rework_task("blank_run", "   ", "i", target);
  plant_rework_task("no_item", "r", "", target);
  // output_target_path is left out and so stays NULL, while both source ids are present. That gets
  // this task past the id checks to the check of the target.
  exec(
      "INSERT INTO single_frame_tasks (id, source_type, status, source_batch_run_id, source_batch_item_id) "
      "VALUES ('no_target', 'batch_result_rework', 'draft', 'r', 'i')");
  plant_candidate("d", "t", staging / "c1.png", "discarded");
  plant_candidate("gone", "t", staging / "missing.png");
  // Three ways for a version to have nothing to restore from: no backup path, a blank one, and a
  // path where no file exists. The first two are refused on the row alone, the third only when the
  // file is looked for.
  exec(
      "INSERT INTO batch_item_versions (id, batch_run_id, batch_item_id, single_frame_task_id, "
      "single_frame_candidate_id, output_target_path, backup_path, replacement_path) VALUES "
      "('v-null', 'r', 'i', 't', 'c1', '" +
      target.string() +
      "', NULL, '/x'), "
      "('v-blank', 'r', 'i', 't', 'c1', '" +
      target.string() +
      "', '  ', '/x'), "
      "('v-gone', 'r', 'i', 't', 'c1', '" +
      target.string() + "', '/nowhere/b.png', '/x')");
  // Both snapshots are taken after all planting, so one comparison after the loops covers every
  // refusal at once.
  const std::string rows = dump();
  const auto files = everything();
  // Candidate c1 belongs to task t, yet with the other tasks the answer is about the task: the
  // task is checked before the candidate.
  const std::pair<std::string, std::string> confirm[] = {
      {R"({"taskId":"none","candidateId":"c1"})", "单帧任务不存在"},
      {R"({"taskId":"local","candidateId":"c1"})", "只有来自澜影的单帧任务可以确认替换澜影结果"},
      {R"({"taskId":"blank_run","candidateId":"c1"})", "缺少来源澜影批次 ID"},
      {R"({"taskId":"no_item","candidateId":"c1"})", "缺少来源澜影条目 ID"},
      {R"({"taskId":"no_target","candidateId":"c1"})", "缺少澜影输出目标路径"},
      {R"({"taskId":"t","candidateId":"nope"})", "候选图不存在"},
      {R"({"taskId":"t","candidateId":"d"})", "已丢弃的候选图不能确认替换"},
      {R"({"taskId":"t","candidateId":"gone"})", "候选图文件不存在，无法替换澜影结果"},
  };
  for (const auto& [args, text] : confirm) EXPECT_EQ(error("confirm_single_frame_candidate", args), text) << args;
  // The last text speaks of a candidate image although a backup is missing, because it is the same
  // text that replace_with_backup gives for a source file it cannot find.
  const std::pair<std::string, std::string> restore[] = {
      {R"({"versionId":"nope"})", "澜影版本记录不存在"},
      {R"({"versionId":"v-null"})", "该版本没有可回滚的备份文件"},
      {R"({"versionId":"v-blank"})", "该版本没有可回滚的备份文件"},
      {R"({"versionId":"v-gone"})", "候选图文件不存在，无法替换澜影结果"},
  };
  for (const auto& [args, text] : restore) EXPECT_EQ(error("restore_batch_item_version", args), text) << args;
  EXPECT_EQ(dump(), rows);
  EXPECT_EQ(everything(), files);
  EXPECT_TRUE(events().empty());

  // A file where the versions folder belongs: the command fails before any row or the output changes.
  write_text_file(out / ".marlix_versions", "in the way");
  // A fresh snapshot is needed because the blocking file is itself a change to the tree. The rows
  // can still be compared with the earlier dump.
  const auto blocked = everything();
  EXPECT_EQ(error("confirm_single_frame_candidate", R"({"taskId":"t","candidateId":"c1"})"),
            "创建澜影版本备份目录失败: Not a directory (os error 20)");
  EXPECT_EQ(dump(), rows);
  EXPECT_EQ(everything(), blocked);
}

TEST_F(Versions, IdsThatAreNoPlainFolderNameWriteNothing) {
  // The last id is joined from two strings because \x takes every hex digit that follows: "a\x01b"
  // would read b as a digit and yield the single byte 0x1b after the a.
  const std::string ids[] = {"", ".", "..", "a/b", "../../x", "/abs", std::string("a\x01") + "b"};
  for (const std::string& id : ids) {
    // Each round plants the same two ids again, so the earlier rows go first, the candidate before
    // the task it names.
    exec("DELETE FROM single_frame_candidates WHERE task_id = 'bad'");
    exec("DELETE FROM single_frame_tasks WHERE id = 'bad'");
    auto c = connect();
    // The id is bound as a parameter so that slashes and the control byte reach the row unchanged.
    // An empty id is swapped for "r/..", a path that would climb back out of the run's folder.
    ASSERT_TRUE(db::run_statement(c,
                                  "INSERT INTO single_frame_tasks (id, source_type, status, source_batch_run_id, "
                                  "source_batch_item_id, output_target_path) VALUES ('bad', 'batch_result_rework', "
                                  "'draft', ?1, 'i', ?2)",
                                  id.empty() ? std::string("r/..") : id, target.string()));
    plant_candidate("bc", "bad", staging / "c1.png");
    const std::string rows = dump();
    const auto files = everything();
    // One text serves for all seven ids, and the file snapshot shows that the refusal comes before
    // even the versions folder is created.
    EXPECT_EQ(error("confirm_single_frame_candidate", R"({"taskId":"bad","candidateId":"bc"})"),
              "创建澜影版本备份目录失败: Invalid argument (os error 22)")
        << id;
    EXPECT_EQ(dump(), rows);
    EXPECT_EQ(everything(), files);
  }
}

TEST_F(Versions, FailedRowsPutTheOutputBackAndKeepTheBackup) {
  // The batch item is gone: the version row's foreign key fails inside the transaction.
  exec("DELETE FROM batch_items");
  // The dump is taken after the delete, so the later comparison shows only what the failed command
  // did.
  const std::string rows = dump();
  EXPECT_EQ(error("confirm_single_frame_candidate", R"({"taskId":"t","candidateId":"c1"})"),
            "确认替换失败，已尝试恢复原图: FOREIGN KEY constraint failed");
  EXPECT_EQ(read_text_file(target), "old output");
  EXPECT_EQ(listing(versions_folder()).size(), 1u);  // the backup made on the way stays
  EXPECT_EQ(dump(), rows);
  // Once the output is back, the note is dropped too. Left behind, it would have the next start-up
  // handle a replacement that has already been undone.
  EXPECT_TRUE(listing(notes()).empty());
  EXPECT_TRUE(events().empty());

  // No old output: the placed file is removed again.
  fs::remove(target);
  EXPECT_EQ(error("confirm_single_frame_candidate", R"({"taskId":"t","candidateId":"c1"})"),
            "确认替换失败，已尝试恢复原图: FOREIGN KEY constraint failed");
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(Versions, AWriteLockPastTheBusyTimeoutRevertsAndAShortOneIsWaitedFor) {
  // This confirmation runs without any lock and supplies the version that the restore rounds need.
  const Value confirmed = ok("confirm_single_frame_candidate", R"({"taskId":"t","candidateId":"c1"})");
  const std::string version_id = confirmed["version"]["id"];
  const std::size_t events_before = events().size();
  for (const bool restore : {false, true}) {
    // This lock is held for the whole command, so each round runs until the busy timeout gives up.
    // The text about putting the image back shows that the output had already been replaced when
    // the rows met the lock, so the undo of the file is tested as well.
    auto holder = connect();
    ASSERT_TRUE(holder.execute("BEGIN IMMEDIATE"));
    const std::string rows_text = scalar("SELECT group_concat(status) FROM single_frame_candidates");
    const std::string output_before = read_text_file(target);
    if (restore) {
      EXPECT_EQ(error("restore_batch_item_version", R"({"versionId":")" + version_id + R"("})"),
                "回滚版本失败，已尝试恢复当前输出: database is locked");
    } else {
      EXPECT_EQ(error("confirm_single_frame_candidate", R"({"taskId":"t","candidateId":"c2"})"),
                "确认替换失败，已尝试恢复原图: database is locked");
    }
    ASSERT_TRUE(holder.execute("ROLLBACK"));
    EXPECT_EQ(read_text_file(target), output_before);
    EXPECT_EQ(scalar("SELECT group_concat(status) FROM single_frame_candidates"), rows_text);
    EXPECT_TRUE(listing(notes()).empty());
  }
  // Events belong to committed changes only, so neither failed command may add one.
  EXPECT_EQ(events().size(), events_before);

  // A lock held for one second: both commands wait within the busy timeout and succeed.
  for (const bool restore : {false, true}) {
    // The thread must be kept in a named variable: a discarded temporary would be joined at the
    // end of this statement, and the command would start only after the lock was gone. Its
    // destructor joins at the end of each round, so the rounds' locks do not overlap.
    const auto lock = hold_write_lock_for_a_second();
    if (restore) {
      ok("restore_batch_item_version", R"({"versionId":")" + version_id + R"("})");
      EXPECT_EQ(read_text_file(target), "old output");
    } else {
      ok("confirm_single_frame_candidate", R"({"taskId":"t","candidateId":"c2"})");
      EXPECT_EQ(read_text_file(target), "candidate two");
    }
  }
}

// The discard reads before it writes: begun deferred, it would meet "database is locked" at once under a writer
// instead of waiting for it. The delete is held to the same rule.
TEST_F(Versions, DiscardAndDeleteWaitForAWriterThatFinishesWithinTheBusyTimeout) {
  // The order matters: the discard needs candidate c2 of task t, which the delete then removes as
  // a whole.
  const std::pair<std::string, std::string> commands[] = {
      {"discard_single_frame_candidate", R"({"taskId":"t","candidateId":"c2"})"},
      {"delete_single_frame_task", R"({"id":"t"})"},
  };
  for (const auto& [command, args] : commands) {
    const auto lock = hold_write_lock_for_a_second();
    ok(command, args);
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM single_frame_tasks"), "0");
}

// These tests call replace_with_backup directly, without the commands and their rows. Each test
// then decides itself whether the replacement is settled, left open or recovered.
class Replacement : public Versions {
 protected:
  // The clock is passed in and returns a fixed millisecond, which makes the names predictable:
  // with 1000 the backup is before_rework_1000.png and the temporary file
  // .marlix-replace-1000.tmp.
  Result<single_frame::OutputReplacement> replace(const std::string& source, std::int64_t ms = 1000) {
    // No version row with this id is planted, so to the start-up recovery a replacement made here
    // looks as if it never committed.
    const CommitMark mark{CommitMark::Kind::Confirmation, "batch-version-1", std::nullopt};
    const ReplaceRequest request{"r", "i", target.string(), source, "before_rework"};
    return single_frame::replace_with_backup(notes(), mark, request, [ms] { return ms; });
  }
};

TEST_F(Replacement, BackupNamesCountUpAndNeverOverwrite) {
  fs::create_directories(versions_folder());
  write_text_file(versions_folder() / "before_rework_1000.png", "earlier");
  auto r = replace((staging / "c1.png").string());
  ASSERT_TRUE(r) << r.error();
  // The plain name is taken by the earlier file, so the count starts at -1 and that file keeps its
  // bytes.
  EXPECT_EQ(r->backup_path, (versions_folder() / "before_rework_1000-1.png").string());
  EXPECT_EQ(read_text_file(versions_folder() / "before_rework_1000.png"), "earlier");
  single_frame::settle_replacement(*r);

  // All 1000 names of the millisecond taken: refused, the output untouched.
  for (int n = 2; n < 1000; ++n)
    write_text_file(versions_folder() / ("before_rework_1000-" + std::to_string(n) + ".png"), "x");
  // The plain name, the -1 from the first replacement and -2 to -999 from the loop make 1 + 1 +
  // 998 = 1000 names. The backup fails before the output is touched, so c1's bytes are still in
  // place.
  auto full = replace((staging / "c2.png").string());
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "备份原澜影输出失败: File exists (os error 17)");
  EXPECT_EQ(read_text_file(target), "candidate one");

  // Extensions: the output's, else the source's, else ".png".
  const fs::path bare = out / "noext";
  write_text_file(bare, "bare");
  write_text_file(staging / "x.jpg", "jpg");
  // The output has no extension, so the backup takes .jpg from the source. Item i2 has no row,
  // which is fine here because this level works on files and does not need one.
  const ReplaceRequest request{"r", "i2", bare.string(), (staging / "x.jpg").string(), "before_rework"};
  auto jpg = single_frame::replace_with_backup(notes(), {}, request, [] { return std::int64_t{7}; });
  ASSERT_TRUE(jpg) << jpg.error();
  EXPECT_EQ(jpg->backup_path, (out / ".marlix_versions" / "r" / "i2" / "before_rework_7.jpg").string());
}

TEST_F(Replacement, AnythingInTheWayLeavesTheOutputAsItWas) {
  // A file where the versions folder belongs.
  write_text_file(out / ".marlix_versions", "in the way");
  auto blocked = replace((staging / "c1.png").string());
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "创建澜影版本备份目录失败: Not a directory (os error 20)");
  EXPECT_EQ(read_text_file(target), "old output");
  // With the obstacle gone, the next cases get past the folder step and fail at later ones.
  fs::remove(out / ".marlix_versions");

  // A file where the temporary file belongs: refused, the stray file is not touched, the backup stays.
  write_text_file(out / ".marlix-replace-1000.tmp", "someone else's");
  // The clock value 1000 leads straight to the name that is taken. The backup is made before the
  // temporary copy, which is why one remains although the replacement failed.
  auto temp = replace((staging / "c1.png").string());
  ASSERT_FALSE(temp);
  EXPECT_EQ(temp.error(), "复制候选图到临时文件失败: File exists (os error 17)");
  EXPECT_EQ(read_text_file(target), "old output");
  EXPECT_EQ(read_text_file(out / ".marlix-replace-1000.tmp"), "someone else's");
  EXPECT_EQ(listing(versions_folder()).size(), 1u);
  EXPECT_TRUE(listing(notes()).empty());

  // Missing output folder, a root, a folder as source.
  const ReplaceRequest no_folder{"r", "i", (out / "gone" / "a.png").string(), (staging / "c1.png").string(), "l"};
  EXPECT_EQ(single_frame::replace_with_backup(notes(), {}, no_folder, [] { return std::int64_t{1}; }).error(),
            "澜影输出目标目录不存在");
  const ReplaceRequest root{"r", "i", "/", (staging / "c1.png").string(), "l"};
  EXPECT_EQ(single_frame::replace_with_backup(notes(), {}, root, [] { return std::int64_t{1}; }).error(),
            "无法解析澜影输出目标目录");
  EXPECT_EQ(replace(staging.string()).error(), "候选图文件不存在，无法替换澜影结果");
  // The part before the NUL is the path of an existing file. Handed on as a C string, the path
  // would end there and c1.png would be used, so the whole string has to be refused.
  EXPECT_EQ(replace((staging / "c1.png").string() + std::string(1, '\0') + "x").error(),
            "候选图文件不存在，无法替换澜影结果");
  // The target gets the same check: a relative path has no fixed folder, and a path with a NUL
  // would stand for a different file once cut off.
  for (const std::string& bad : {std::string("rel/a.png"), target.string() + std::string(1, '\0') + ".png"}) {
    const ReplaceRequest request{"r", "i", bad, (staging / "c1.png").string(), "l"};
    EXPECT_EQ(single_frame::replace_with_backup(notes(), {}, request, [] { return std::int64_t{1}; }).error(),
              "无法解析澜影输出目标目录");
  }
  EXPECT_EQ(read_text_file(target), "old output");
}

TEST_F(Replacement, AFullDiskFailsWithoutATornFile) {
  // A file-size limit stands in for a full disk: writes past it fail with EFBIG.
  std::string big(256 * 1024, 'n');
  write_text_file(staging / "big.png", big);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The limit applies to the whole process, and an unprivileged process cannot raise its hard
  // limit again, so it is set in a child. The child reports through its exit code, as its gtest
  // failures would not reach the parent.
  if (child == 0) {
    // By default SIGXFSZ ends the process. Ignored, it lets the write return EFBIG, so the error
    // path of the copy runs.
    std::signal(SIGXFSZ, SIG_IGN);
    // 64 KiB lies between the two sizes: the ten-byte old output can still be backed up, while the
    // copy of the 256 KiB candidate fails partway.
    const rlimit limit{64 * 1024, 64 * 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto r = replace((staging / "big.png").string());
    const bool failed_right = !r && r.error() == "复制候选图到临时文件失败: File too large (os error 27)";
    ::_exit(failed_right ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read_text_file(target), "old output");
  const auto files = listing(out);
  for (const auto& [name, bytes] : files) EXPECT_FALSE(name.ends_with(".tmp")) << name;
  EXPECT_EQ(listing(versions_folder()).begin()->second, "old output");  // the backup made on the way stays
}

TEST_F(Replacement, StartUpRevertsWhatDidNotCommitAndKeepsWhatDid) {
  // Two replacements whose process died before settling: one never committed, one did.
  auto lost = replace((staging / "c1.png").string(), 1000);
  // The replacement is neither settled nor undone here, which leaves files and note as a dead
  // process would.
  ASSERT_TRUE(lost) << lost.error();
  EXPECT_EQ(read_text_file(target), "candidate one");
  ASSERT_EQ(listing(notes()).size(), 1u);
  single_frame::recover_interrupted_replacements(core());
  EXPECT_EQ(read_text_file(target), "old output");
  EXPECT_TRUE(listing(notes()).empty());

  const Value confirmed = ok("confirm_single_frame_candidate", R"({"taskId":"t","candidateId":"c1"})");
  // This mark names the version that the confirmation above really inserted. Recovery finds its
  // row, so it takes the replacement as committed and only clears the note.
  const CommitMark mark{CommitMark::Kind::Confirmation, confirmed["version"]["id"], std::nullopt};
  const ReplaceRequest request{"r", "i", target.string(), (staging / "c1.png").string(), "before_rework"};
  auto kept = single_frame::replace_with_backup(notes(), mark, request, [] { return std::int64_t{2000}; });
  ASSERT_TRUE(kept);
  single_frame::recover_interrupted_replacements(core());
  EXPECT_EQ(read_text_file(target), "candidate one");
  EXPECT_TRUE(listing(notes()).empty());

  // A restore: committed iff its version's restored_at moved.
  const std::string id = confirmed["version"]["id"];
  // The last field is the version's restored_at from before the restore, here none. The version
  // row exists either way, so unlike for a confirmation its presence proves nothing; only a
  // changed stamp does.
  const CommitMark restore_mark{CommitMark::Kind::Restore, id, std::nullopt};
  const ReplaceRequest back{"r", "i", target.string(), std::string(confirmed["version"]["backupPath"]),
                            "before_restore"};
  // No row is changed after this replacement, so restored_at is still NULL as in the mark, and
  // recovery puts "candidate one" back.
  auto undone = single_frame::replace_with_backup(notes(), restore_mark, back, [] { return std::int64_t{3000}; });
  ASSERT_TRUE(undone);
  EXPECT_EQ(read_text_file(target), "old output");
  single_frame::recover_interrupted_replacements(core());
  EXPECT_EQ(read_text_file(target), "candidate one");
  auto done = single_frame::replace_with_backup(notes(), restore_mark, back, [] { return std::int64_t{4000}; });
  ASSERT_TRUE(done);
  // This stands in for the commit of the restore: the stamp now differs from the mark's, so
  // recovery leaves the restored bytes in place.
  exec("UPDATE batch_item_versions SET restored_at = '2030-01-01 00:00:00' WHERE id = '" + id + "'");
  single_frame::recover_interrupted_replacements(core());
  EXPECT_EQ(read_text_file(target), "old output");
  EXPECT_TRUE(listing(notes()).empty());

  // An output that no longer holds the placed bytes is not the replacement's to undo; the note still goes.
  auto stale = replace((staging / "c2.png").string(), 5000);
  // Its mark has no version row, so recovery would undo it; only the changed content of the output
  // stops that.
  ASSERT_TRUE(stale);
  write_text_file(target, "changed since");
  single_frame::recover_interrupted_replacements(core());
  EXPECT_EQ(read_text_file(target), "changed since");
  EXPECT_TRUE(listing(notes()).empty());
}

TEST_F(Versions, ListFiltersFirstThenTakesTheTwoHundredNewest) {
  EXPECT_EQ(json::write(ok("get_batch_item_versions")), "[]");
  // Run R differs from r in case only, so the counts below also show that run ids are compared
  // case-sensitively.
  add_run("R", 1);
  add_item("r", "x", 1, "completed");
  add_item("r", "y", 2, "completed");
  // 260 versions; the 70 oldest belong to item x, the rest to y.
  auto c = connect();
  ASSERT_TRUE(c.execute("BEGIN"));
  for (int n = 0; n < 260; ++n) {
    char stamp[32];
    // The stamps are one second apart, so the newest-first order has no ties: n = 259 gives
    // 00:04:19.
    std::snprintf(stamp, sizeof stamp, "2024-01-01 %02d:%02d:%02d", n / 3600, (n / 60) % 60, n % 60);
    ASSERT_TRUE(db::run_statement(c,
                                  "INSERT INTO batch_item_versions (id, batch_run_id, batch_item_id, "
                                  "single_frame_task_id, single_frame_candidate_id, output_target_path, "
                                  "replacement_path, created_at) VALUES (?1, 'r', ?2, 't', 'c1', '/o', '/c', ?3)",
                                  "v" + std::to_string(n), n < 70 ? "x" : "y", std::string(stamp)));
  }
  ASSERT_TRUE(c.execute("COMMIT"));
  // The 200 newest are v60 to v259. Were the limit applied before the filter, only v60 to v69 of
  // item x would be left, 10 instead of 70.
  EXPECT_EQ(ok("get_batch_item_versions", R"({"batchItemId":"x"})").size(), 70u);
  // Filter values are trimmed, and null means no filter, just as a missing key does.
  EXPECT_EQ(ok("get_batch_item_versions", R"({"batchRunId":" r ","batchItemId":"x","taskId":null})").size(), 70u);
  exec("UPDATE batch_item_versions SET batch_run_id = 'R' WHERE id IN ('v0', 'v1', 'v2', 'v3', 'v4')");
  const Value r = ok("get_batch_item_versions", R"({"batchRunId":"r"})");
  ASSERT_EQ(r.size(), 200u);  // 255 match
  EXPECT_EQ(r[0]["id"], "v259");
  // Counting down from v259, index 199 is 259 - 199 = 60.
  EXPECT_EQ(r[199]["id"], "v60");
  // A blank run id is no filter either: all 260 versions match and the limit cuts them to 200.
  EXPECT_EQ(ok("get_batch_item_versions", R"({"batchRunId":"   "})").size(), 200u);
  EXPECT_EQ(ok("get_batch_item_versions", R"({"taskId":"other"})").size(), 0u);
  // The last of the 70 is the oldest, v0, which was moved to run R above. Its backup_path was
  // never set, so it shows how NULL is written.
  const Value first = ok("get_batch_item_versions", R"({"batchItemId":"x"})")[69];
  EXPECT_EQ(json::write(first),
            R"({"id":"v0","batchRunId":"R","batchItemId":"x","singleFrameTaskId":"t","singleFrameCandidateId":"c1",)"
            R"("outputTargetPath":"/o","backupPath":null,"replacementPath":"/c","createdAt":"2024-01-01 00:00:00",)"
            R"("restoredAt":null})");
  EXPECT_EQ(error("get_batch_item_versions", R"({"taskId":3})"),
            "invalid args `taskId` for command `get_batch_item_versions`: invalid type: integer `3`, expected a "
            "string");
  // SQLite stores a blob as it is even in a text column. Version v259 is the newest and so among
  // the rows read, and the whole list fails instead of leaving it out. The index counts columns
  // from 0, in the order of the keys above.
  exec("UPDATE batch_item_versions SET replacement_path = X'41' WHERE id = 'v259'");
  EXPECT_EQ(error("get_batch_item_versions", "{}"), "Invalid column type Blob at index: 7, name: replacement_path");
}

}  // namespace
}  // namespace marlix::testing
