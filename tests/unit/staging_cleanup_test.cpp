// The staging cleanup on a real database and real files: which candidates count, the safety rules that hold
// files back (outside the folder, "..", links out, version backups), dry runs, and the usage figures.
#include <gtest/gtest.h>

#include <filesystem>

#include "db_fixture.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "staging/cleanup.hpp"
#include "staging/containment.hpp"

namespace marlix::testing {
namespace {

namespace fs = std::filesystem;
using staging::StagingCleanupRequest;

// The check works on the text of the paths, so none of these need to exist. run10 shares the
// characters of run1 but is another component, the folder does not lie inside itself, and a ".."
// is refused even where it would lead back inside, as in run1/x/../a.png. Doubled slashes and "."
// make no difference.
TEST(StagingContainment, AsWrittenByWholeComponentsWithoutDotDot) {
  struct Case {
    std::string path, folder;
    bool inside;
  } cases[] = {
      {"/out/.marlix_staging/run1/a.png", "/out/.marlix_staging/run1", true},
      {"/out/.marlix_staging/run1//x/./a.png", "/out/.marlix_staging/run1/", true},
      {"/out/.marlix_staging/run10/a.png", "/out/.marlix_staging/run1", false},
      {"/out/.marlix_staging/run1", "/out/.marlix_staging/run1", false},
      {"/out/.marlix_staging/run1/../../secret.txt", "/out/.marlix_staging/run1", false},
      {"/out/.marlix_staging/run1/x/../a.png", "/out/.marlix_staging/run1", false},
      {"/elsewhere/a.png", "/out/.marlix_staging/run1", false},
      {"out/run1/a.png", "/out/run1", false},
      {"run1/a.png", "run1", true},
      {"/a.png", "/", true},
  };
  for (const auto& c : cases) EXPECT_EQ(staging::lies_inside_as_written(c.path, c.folder), c.inside) << c.path;
}

// Gives each test a database and a staging folder on disk. The helpers insert rows directly, then
// run a handler and turn its result, success or failure, into one string, so a single comparison
// covers both outcomes.
class StagingTest : public DbTest {
 protected:
  // Only the folder is made here. Each test inserts its own tasks, since a task's staging_dir is
  // what its candidates' paths are held against.
  void SetUp() override {
    DbTest::SetUp();
    staging_ = dir() / "out/.marlix_staging/run1";
    fs::create_directories(staging_);
  }
  // A missing staging_dir or batch_run is stored as SQL NULL. The id goes into the statement as it
  // is, so it must not contain a single quote.
  void task(const std::string& id, const std::optional<std::string>& staging_dir,
            const std::optional<std::string>& batch_run = std::nullopt) {
    exec("INSERT INTO single_frame_tasks (id, source_type, status, staging_dir, source_batch_run_id) VALUES ('" + id +
         "', 'batch', 'idle', " + sql_text(staging_dir) + ", " + sql_text(batch_run) + ")");
  }
  // A candidate row; `age_days` sets its created_at that many days back.
  void candidate(const std::string& id, const std::string& task_id, const fs::path& path, const std::string& status,
                 int age_days) {
    // The extra minute puts a row just past its age, so a row of 7 days surely meets a limit of 7
    // days and the result does not hang on the second in which the test runs.
    exec("INSERT INTO single_frame_candidates (id, task_id, path, status, created_at) VALUES ('" + id + "', '" +
         task_id + "', " + sql_text(path.string()) + ", '" + status + "', datetime('now', '-" +
         std::to_string(age_days) + " days', '-1 minutes'))");
  }
  // Creates the parent folders too and returns the path, so a call can stand directly as the path
  // argument of candidate().
  fs::path file(const fs::path& p, std::size_t size) {
    fs::create_directories(p.parent_path());
    write_text_file(p, std::string(size, 'x'));
    return p;
  }
  std::string status_of(const std::string& id) {
    return scalar("SELECT status FROM single_frame_candidates WHERE id = '" + id + "'");
  }
  // The prefix tells where a request failed: "reader: " when the JSON could not be read, so the
  // handler never ran, and "error: " when the handler itself refused or failed.
  std::string cleanup(const std::string& request_json) {
    auto request = json::read_whole<StagingCleanupRequest>(request_json);
    if (!request) return "reader: " + request.error();
    auto r = staging::handlers::cleanup_staging(core(), *request);
    return r ? json::write(*r) : "error: " + r.error();
  }
  std::string usage() {
    auto r = staging::handlers::list_staging_usage(core());
    return r ? json::write(*r) : "error: " + r.error();
  }
  // Spells out the whole answer as text, so the order of the keys and the absence of spaces are
  // compared as well as the numbers.
  static std::string counts(bool dry, int scanned, int scanned_bytes, int deleted, int deleted_bytes, int skipped) {
    return R"({"dryRun":)" + std::string(dry ? "true" : "false") + R"(,"scannedFileCount":)" + std::to_string(scanned) +
           R"(,"scannedBytes":)" + std::to_string(scanned_bytes) + R"(,"deletedFileCount":)" + std::to_string(deleted) +
           R"(,"deletedBytes":)" + std::to_string(deleted_bytes) + R"(,"skippedFileCount":)" + std::to_string(skipped) +
           "}";
  }
  // Doubles single quotes, as SQL string literals require: a'b becomes 'a''b'. No value gives the
  // bare word NULL, which is different from an empty text.
  static std::string sql_text(const std::optional<std::string>& s) {
    if (!s) return "NULL";
    std::string out = "'";
    for (char c : *s) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  }

  fs::path staging_;
};

TEST_F(StagingTest, RequestRules) {
  task("t1", staging_.string());
  // The task has no candidates, so an accepted request answers with zeros and only acceptance and
  // the dryRun flag are tested. Scope is trimmed but case-sensitive, a blank batchRunId counts as
  // missing, and a null or absent scope needs no run. The array form takes the four fields by
  // position, dryRun last; with three elements it fails at the closing bracket, column 16.
  struct Case {
    std::string request, answer;
  } cases[] = {
      {R"({"scope":"All"})", "error: 不支持的暂存清理范围"},
      {R"({"scope":""})", "error: 不支持的暂存清理范围"},
      {R"({"scope":"batches"})", "error: 不支持的暂存清理范围"},
      {R"({"scope":"batch"})", "error: 按批次清理暂存时需要 batchRunId"},
      {R"({"scope":" batch ","batchRunId":"  "})", "error: 按批次清理暂存时需要 batchRunId"},
      {R"({"scope":" batch ","batchRunId":"vorel-1"})", counts(false, 0, 0, 0, 0, 0)},
      {R"({"scope":null,"dryRun":true})", counts(true, 0, 0, 0, 0, 0)},
      {R"({})", counts(false, 0, 0, 0, 0, 0)},
      {R"([null,null,null,true])", counts(true, 0, 0, 0, 0, 0)},
      {R"([null,null,null])",
       "reader: invalid length 3, expected struct StagingCleanupRequest with 4 elements "
       "at line 1 column 16"},
      {R"({"dryRun":"yes"})", "reader: invalid type: string \"yes\", expected a boolean at line 1 column 15"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanup(c.request), c.answer) << c.request;
}

TEST_F(StagingTest, AgeAndStatusDecideWhichCandidatesCount) {
  task("t1", staging_.string());
  // Ages in days; "older than N" keeps only rows at least N days old.
  const struct {
    // Each status is paired with an age that could mislead: disc-0 is new yet counts, conf-40 is
    // the oldest yet does not.
    std::string id, status;
    int age;
  } rows[] = {{"gen-0", "generated", 0},   {"gen-1", "generated", 1},  {"gen-7", "generated", 7},
              {"gen-30", "generated", 30}, {"disc-0", "discarded", 0}, {"conf-40", "confirmed", 40}};
  for (const auto& r : rows) candidate(r.id, "t1", file(staging_ / (r.id + ".png"), 10), r.status, r.age);
  // The age limit applies to generated rows only; disc-0 counts in every case. Limits of 0 and -5
  // act like 1, giving gen-1, gen-7, gen-30 and disc-0, while gen-0 stays out. Without a limit the
  // result is the same as for 7. The largest 64-bit number must not overflow into a date that lets
  // generated rows in, so only disc-0 remains.
  struct Case {
    std::string days;
    int scanned;
  } cases[] = {{"", 3},
               {R"(,"olderThanDays":null)", 3},
               {R"(,"olderThanDays":0)", 4},
               {R"(,"olderThanDays":-5)", 4},
               {R"(,"olderThanDays":1)", 4},
               {R"(,"olderThanDays":7)", 3},
               {R"(,"olderThanDays":30)", 2},
               {R"(,"olderThanDays":31)", 1},
               {R"(,"olderThanDays":9223372036854775807)", 1}};
  for (const auto& c : cases) {
    // Every file holds 10 bytes, so the scanned bytes are ten times the count. A dry run reports
    // what it found but leaves the deleted figures at zero.
    EXPECT_EQ(cleanup(R"({"dryRun":true)" + c.days + "}"), counts(true, c.scanned, 10 * c.scanned, 0, 0, 0)) << c.days;
  }
  // The dry runs changed nothing.
  for (const auto& r : rows) {
    EXPECT_TRUE(fs::exists(staging_ / (r.id + ".png"))) << r.id;
    EXPECT_EQ(status_of(r.id), r.status) << r.id;
  }
  // The real run deletes gen-7, gen-30 and disc-0 and marks the generated ones discarded.
  EXPECT_EQ(cleanup(R"({"scope":"all","olderThanDays":7,"dryRun":false})"), counts(false, 3, 30, 3, 30, 0));
  for (const std::string id : {"gen-7", "gen-30", "disc-0"}) {
    EXPECT_FALSE(fs::exists(staging_ / (id + ".png"))) << id;
    EXPECT_EQ(status_of(id), "discarded") << id;
  }
  // gen-0 and gen-1 are younger than 7 days, and conf-40 is kept for its status despite its age.
  for (const std::string id : {"gen-0", "gen-1", "conf-40"}) EXPECT_TRUE(fs::exists(staging_ / (id + ".png"))) << id;
  EXPECT_EQ(status_of("conf-40"), "confirmed");
  EXPECT_TRUE(fs::is_directory(staging_)) << "folders stay";
  // A second run finds the rows but no files: counted nowhere.
  EXPECT_EQ(cleanup(R"({"olderThanDays":7})"), counts(false, 0, 0, 0, 0, 0));
}

TEST_F(StagingTest, SafetyRulesHoldFilesBack) {
  const fs::path outside = dir() / "private";
  task("t1", staging_.string());
  task("no-dir", std::nullopt);
  // A staging_dir of spaces is tested beside the NULL one, because it must also count as no
  // folder.
  task("blank-dir", std::string("   "));
  const fs::path elsewhere = file(outside / "photo.png", 7);
  // The path of run10 begins with the text of run1, so a plain prefix comparison would wrongly
  // take this file as inside.
  const fs::path sibling = file(dir() / "out/.marlix_staging/run10/a.png", 7);
  const fs::path backup = file(dir() / "out/.marlix_versions/a.v1.png", 7);
  // Rows are inserted parents first: the run, its item and the candidate c-b, then the version row
  // that refers to all three by id. Being confirmed, c-b takes no part in the cleanup counts.
  exec(
      "INSERT INTO batch_runs (id, input_dir, output_dir, prompt, backend, model, aspect_ratio, concurrency, "
      "total_count, status) VALUES ('vorel-1', '/in', '/out', 'p', 'xais', 'm', '1:1', 1, 1, 'completed')");
  exec(
      "INSERT INTO batch_items (id, batch_run_id, item_index, file_name, original_path, status) "
      "VALUES ('i1', 'vorel-1', 0, 'a.png', '/in/a.png', 'completed')");
  exec("INSERT INTO single_frame_candidates (id, task_id, path, status) VALUES ('c-b', 't1', 'x', 'confirmed')");
  exec(
      "INSERT INTO batch_item_versions (id, batch_run_id, batch_item_id, single_frame_task_id, "
      "single_frame_candidate_id, output_target_path, backup_path, replacement_path) VALUES ('v1', 'vorel-1', 'i1', "
      "'t1', 'c-b', '/out/a.png', " +
      sql_text(backup.string()) + ", '/out/a.png')");
  // Inside the staging folder, links out of it and a link to the backup.
  fs::create_symlink(elsewhere, staging_ / "link-out.png");
  fs::create_symlink(outside, staging_ / "linked-folder");
  fs::create_symlink(backup, staging_ / "link-to-backup.png");
  // No candidate row names this file, so it can only be lost if removing link-in.png followed the
  // link.
  const fs::path kept = file(staging_ / "kept.png", 5);
  fs::create_symlink(kept, staging_ / "link-in.png");

  candidate("outside", "t1", elsewhere, "discarded", 0);
  // Three steps up from run1 lead to the test's own folder, so this path reaches the existing
  // photo.png and is not passed over as a missing file.
  candidate("dotdot", "t1", staging_ / "../../../private/photo.png", "discarded", 0);
  candidate("sibling", "t1", sibling, "discarded", 0);
  // As written this path lies inside run1; only resolving the link shows that it leaves the
  // folder.
  candidate("link-out", "t1", staging_ / "link-out.png", "discarded", 0);
  candidate("via-folder-link", "t1", staging_ / "linked-folder/photo.png", "discarded", 0);
  candidate("backup-text", "t1", backup, "discarded", 0);
  candidate("backup-link", "t1", staging_ / "link-to-backup.png", "discarded", 0);
  // The file really lies in the staging folder, but its task names none, so there is nothing to
  // hold the path against and it is held back.
  candidate("no-dir", "no-dir", file(staging_ / "orphan.png", 3), "discarded", 0);
  candidate("blank-dir", "blank-dir", staging_ / "orphan.png", "discarded", 0);
  candidate("folder", "t1", staging_ / "linked-folder", "discarded", 0);
  candidate("link-in", "t1", staging_ / "link-in.png", "discarded", 0);

  // Ten held back; the link inside the folder is removed, not its target.
  EXPECT_EQ(cleanup(R"({"dryRun":true})"), counts(true, 1, 5, 0, 0, 10));
  // The 5 bytes are the size of kept.png, read through link-in.png, although deleting the link
  // leaves that file in place. The ten others count as skipped in the real run just as in the dry
  // run.
  EXPECT_EQ(cleanup(R"({})"), counts(false, 1, 5, 1, 5, 10));
  EXPECT_FALSE(fs::is_symlink(staging_ / "link-in.png"));
  EXPECT_TRUE(fs::exists(kept));
  for (const auto& p : {elsewhere, sibling, backup, staging_ / "orphan.png"}) EXPECT_TRUE(fs::exists(p)) << p;
  // is_symlink looks at the link itself, whereas exists would follow it and report on the target.
  for (const auto& p : {staging_ / "link-out.png", staging_ / "link-to-backup.png"}) EXPECT_TRUE(fs::is_symlink(p));
  EXPECT_EQ(status_of("outside"), "discarded");
  // Eleven candidates from the list above plus c-b make 12.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM single_frame_candidates"), "12") << "rows are never deleted";
}

TEST_F(StagingTest, RunFilterSharedFilesAndUsage) {
  const fs::path other = dir() / "out2/.marlix_staging/run2";
  task("from-1", staging_.string(), "vorel-1");
  task("from-2", other.string(), "vorel-2");
  task("by-hand", staging_.string());
  const fs::path shared = file(staging_ / "shared.png", 100);
  // Two rows of the same run share one file, and each qualifies by itself: a by its age, b by
  // being discarded.
  candidate("a", "from-1", shared, "generated", 10);
  candidate("b", "from-1", shared, "discarded", 0);
  candidate("c", "from-2", file(other / "c.png", 20), "discarded", 0);
  candidate("d", "by-hand", file(staging_ / "d.png", 40), "generated", 1);  // too young
  candidate("e", "by-hand", file(staging_ / "e.png", 8), "confirmed", 90);
  candidate("gone", "by-hand", staging_ / "gone.png", "discarded", 0);
  // A row whose task is gone (written past the foreign key, as an older file may hold it).
  exec(
      "PRAGMA foreign_keys = OFF; INSERT INTO single_frame_candidates (id, task_id, path, status) VALUES "
      "('orphan', 'no-task', " +
      sql_text(file(staging_ / "orphan.png", 1000).string()) + ", 'discarded')");

  // Every candidate file once (shared counted once); reclaimable ignores the safety rules; no backups.
  EXPECT_EQ(usage(), R"({"fileCount":5,"bytes":1168,"reclaimableFileCount":2,"reclaimableBytes":120,)"
                     R"("versionFileCount":0,"versionBytes":0})");
  // Scope "all" with a run filter: only that run's tasks; the shared file is deleted once, then passed over.
  EXPECT_EQ(cleanup(R"({"scope":"all","batchRunId":" vorel-1 "})"), counts(false, 1, 100, 1, 100, 0));
  EXPECT_FALSE(fs::exists(shared));
  EXPECT_TRUE(fs::exists(other / "c.png"));
  // Row a was still generated and ends discarded, although the file it shares with b is deleted
  // and counted once.
  EXPECT_EQ(status_of("a"), "discarded");
  // Without shared.png, 1168 - 100 leaves 1068 bytes, and c.png is the only reclaimable file left.
  EXPECT_EQ(usage(), R"({"fileCount":4,"bytes":1068,"reclaimableFileCount":1,"reclaimableBytes":20,)"
                     R"("versionFileCount":0,"versionBytes":0})");
  EXPECT_EQ(cleanup(R"({"scope":"batch","batchRunId":"vorel-2"})"), counts(false, 1, 20, 1, 20, 0));
  EXPECT_TRUE(fs::exists(staging_ / "orphan.png")) << "a candidate without its task row is never listed";
}

TEST_F(StagingTest, DatabaseFailuresEndTheCommandBeforeAnyDeletion) {
  task("t1", staging_.string());
  // A discarded file inside its task's folder would normally be deleted, so its survival below
  // shows that the failing query comes before any removal.
  candidate("a", "t1", file(staging_ / "a.png", 1), "discarded", 0);
  exec("DROP TABLE batch_item_versions");
  EXPECT_EQ(cleanup("{}"), "error: no such table: batch_item_versions");
  EXPECT_EQ(usage(), "error: no such table: batch_item_versions");
  EXPECT_TRUE(fs::exists(staging_ / "a.png"));
}

}  // namespace
}  // namespace marlix::testing
