// The single-frame store as the page reaches it through the browser host: planted batch results and candidates,
// confirmation and restore byte-exact, refusals that change nothing, and a host killed while a confirmation waits
// for the database, then started again on the same files.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <future>
#include <thread>

#include "browser_host.hpp"
#include "db/sqlite.hpp"
#include "folder_watch.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace marlix::testing {
namespace {

namespace fs = std::filesystem;
using json::Value;

// The host's files kept in a folder of the test, so that a second host can start on them.
struct Home {
  // Owns the files on disk. The tests declare Home before any host, so the folder is destroyed
  // after the hosts that use it.
  TempDir dir;
  // Two hosts started with this map see the same database and files, which is what the restart
  // test relies on.
  std::map<std::string, std::string> env() const {
    return {{"HOME", dir.path().string()},
            {"XDG_DATA_HOME", (dir.path() / "data").string()},
            {"XDG_CACHE_HOME", (dir.path() / "cache").string()},
            {"XDG_CONFIG_HOME", (dir.path() / "config").string()}};
  }
  // Must stay in step with XDG_DATA_HOME in env(): the database and the notes of pending
  // replacements are looked up below this folder.
  fs::path data() const { return dir.path() / "data" / MARLIX_APP_IDENTIFIER; }
  fs::path out() const { return dir.path() / "out"; }
  fs::path target() const { return out() / "a.png"; }

  // Opens a fresh connection on each call, beside the host's own. It throws instead of recording a
  // test failure, so a broken set-up ends the test at once.
  db::Connection connect() const {
    auto c = db::Connection::open(data() / "marlix.db");
    if (!c) throw std::runtime_error(c.error());
    return std::move(*c);
  }
  // The connection lives only for this call, so planting rows leaves no lock behind that could
  // hold up the host. The statement's text is added to the error to show which insert failed.
  void sql(const std::string& text) const {
    auto c = connect();
    auto st = c.execute(text.c_str());
    if (!st) throw std::runtime_error(st.error() + " in " + text);
  }
  // A finished batch item with its output, a rework task and one candidate of it.
  void plant() const {
    // The inserts below create no tables, so a host must have been started on this home before
    // plant() is called.
    fs::create_directories(out());
    // The explicit length of 10 (3 letters, a zero byte, 6 letters) keeps the zero byte; built
    // from the literal alone, the string would end after "old". Such bytes show up any step that
    // treats an image as text.
    write_text_file(target(), std::string("old\0output", 10));
    write_text_file(dir.path() / "c1.png", std::string("new\0bytes\xff", 10));
    // The run is stored as failed although its only item is completed, so a recount during
    // confirmation leaves a visible change.
    sql("INSERT INTO batch_runs (id, input_dir, output_dir, status, total_count) VALUES ('r', '/in', '" +
        out().string() + "', 'failed', 1)");
    // The output path and the current result are the same file, the one a confirmation replaces.
    sql("INSERT INTO batch_items (id, batch_run_id, item_index, file_name, original_path, output_path, "
        "current_result_path, status, created_at) VALUES ('i', 'r', 0, 'a.png', '/in/a.png', '" +
        target().string() + "', '" + target().string() + "', 'completed', '2024-01-01 00:00:00')");
    sql("INSERT INTO single_frame_tasks (id, source_type, status, source_batch_run_id, source_batch_item_id, "
        "output_target_path) VALUES ('t', 'batch_result_rework', 'completed', 'r', 'i', '" +
        target().string() + "')");
    // The candidate's file lies beside the output folder, not in it, so files() does not list it.
    sql("INSERT INTO single_frame_candidates (id, task_id, path, status) VALUES ('c1', 't', '" +
        (dir.path() / "c1.png").string() + "', 'generated')");
  }
  // Turns the five tables into one text, so that two states can be compared with a single
  // equality. Rows come in rowid order to keep the text stable, and a column is written as NULL,
  // then as text, then as an integer, whichever fits first.
  std::string dump() const {
    std::string out_text;
    auto c = connect();
    for (const char* table :
         {"batch_runs", "batch_items", "single_frame_tasks", "single_frame_candidates", "batch_item_versions"}) {
      // If a table cannot be prepared, the loop below is skipped and only its heading appears, so
      // equal dumps mean something only when the tables can be read.
      auto stmt = db::Statement::prepare(c, std::string("SELECT * FROM ") + table + " ORDER BY rowid");
      out_text += std::string("[") + table + "]\n";
      while (stmt && *stmt->step()) {
        for (int i = 0; i < stmt->column_count(); ++i) {
          auto t = stmt->text(i);
          auto n = stmt->integer(i);
          out_text += stmt->is_null(i) ? "NULL|" : t ? *t + "|" : n ? std::to_string(*n) + "|" : "?|";
        }
        out_text += "\n";
      }
    }
    return out_text;
  }
  // Maps each path below the output folder to its bytes, or to a marker for a folder, so an added,
  // removed or altered file changes the map. The original output, for example, is the key "a.png"
  // with its 10 bytes. Notes of pending replacements are listed by name only, with an empty value.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> listing;
    for (auto it = fs::recursive_directory_iterator(out()); it != fs::recursive_directory_iterator(); ++it) {
      listing[fs::relative(it->path(), out()).string()] = it->is_regular_file() ? read_text_file(it->path()) : "<dir>";
    }
    const fs::path notes = data() / "pending_replacements";
    // Iterating a folder that does not exist would throw, and there may be no notes folder yet.
    if (fs::exists(notes)) {
      for (const auto& e : fs::directory_iterator(notes)) listing["note:" + e.path().filename().string()] = "";
    }
    return listing;
  }
};

// A refused call is recorded as a failure and gives a null value, so the caller's later
// comparisons fail as well instead of parsing an empty reply.
Value parsed_value_of(BrowserHost& host, const std::string& command, const std::string& args) {
  const auto r = host.call(command, args);
  EXPECT_TRUE(r.ok) << command << " " << args << ": " << r.error;
  return r.ok ? Value::parse(r.value_json) : Value();
}

TEST(SingleFrameHost, ConfirmAndRestoreAreByteExactAndMatchTheStoredRows) {
  Home home;
  BrowserHost host(home.env());
  home.plant();

  const Value confirmed =
      parsed_value_of(host, "confirm_single_frame_candidate", R"({"taskId":"t","candidateId":"c1"})");
  EXPECT_EQ(read_text_file(home.target()), std::string("new\0bytes\xff", 10));
  const fs::path backup = std::string(confirmed["version"]["backupPath"]);
  // Backups are kept inside the output folder, in a subfolder per run and item, here "r" and "i".
  EXPECT_EQ(backup.parent_path(), home.out() / ".marlix_versions" / "r" / "i");
  EXPECT_TRUE(backup.filename().string().starts_with("before_rework_"));
  EXPECT_EQ(read_text_file(backup), std::string("old\0output", 10));
  // The reply's version is the stored row, byte for byte.
  const Value listed = parsed_value_of(host, "get_batch_item_versions", R"({"batchRunId":"r","batchItemId":"i"})");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(json::write(listed[0]), json::write(confirmed["version"]));
  EXPECT_EQ(json::write(confirmed["task"]), json::write(parsed_value_of(host, "get_single_frame_tasks", "{}")[0]));
  EXPECT_EQ(confirmed["batchItem"]["status"], "reworked");
  // A missing cost is left out of the reply altogether, not sent as null.
  EXPECT_FALSE(confirmed["batchItem"].contains("creditsCost"));
  EXPECT_EQ(home.dump().find("failed"), std::string::npos);  // the run was recounted as completed

  // A second candidate of the same task: its backup holds the first candidate's bytes.
  write_text_file(home.dir.path() / "c2.png", std::string("second\0", 7));
  home.sql("INSERT INTO single_frame_candidates (id, task_id, path, status) VALUES ('c2', 't', '" +
           (home.dir.path() / "c2.png").string() + "', 'generated')");
  const Value second = parsed_value_of(host, "confirm_single_frame_candidate", R"({"taskId":"t","candidateId":"c2"})");
  EXPECT_EQ(read_text_file(home.target()), std::string("second\0", 7));
  EXPECT_EQ(read_text_file(std::string(second["version"]["backupPath"])), std::string("new\0bytes\xff", 10));
  // The second confirmation adds a version of its own rather than updating the first.
  EXPECT_NE(second["version"]["id"], confirmed["version"]["id"]);

  // The first version restored twice: the original bytes each time, and the stored row is the reply's.
  const std::string version_id = confirmed["version"]["id"];
  // The second round shows that a restore copies the backup and does not use it up: round one
  // overwrites the second candidate's bytes, round two overwrites the already restored original.
  for (int round = 0; round < 2; ++round) {
    const Value restored =
        parsed_value_of(host, "restore_batch_item_version", R"({"versionId":")" + version_id + R"("})");
    EXPECT_EQ(read_text_file(home.target()), std::string("old\0output", 10));
    Value stored;
    // Looks the version up by task this time, not by run and item. If no row matches, stored stays
    // null and the comparison below fails.
    for (const auto& v : parsed_value_of(host, "get_batch_item_versions", R"({"taskId":"t"})")) {
      if (v["id"] == version_id) stored = v;
    }
    EXPECT_EQ(json::write(restored["version"]), json::write(stored));
    EXPECT_NE(restored["version"]["restoredAt"], nullptr);
    EXPECT_EQ(restored["batchItem"]["progressText"], "已回滚澜影版本");
  }
  // Each restore first saves the file it is about to overwrite, so two rounds must leave two such
  // backups under different names. The same pass checks that no pending note or temporary file is
  // left over.
  std::size_t before_restore = 0;
  for (const auto& [name, bytes] : home.files()) {
    if (name.find("before_restore_") != std::string::npos) ++before_restore;
    EXPECT_EQ(name.find("note:"), std::string::npos) << name;
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
  }
  EXPECT_EQ(before_restore, 2u);
}

TEST(SingleFrameHost, RefusedCommandsChangeNoRowAndNoFile) {
  Home home;
  BrowserHost host(home.env());
  home.plant();
  // Rows that each break one rule: tasks without a source, candidates in the wrong state, versions without a backup.
  const std::string target = home.target().string();
  home.sql("INSERT INTO single_frame_tasks (id, source_type, status) VALUES ('local', 'local_image', 'draft')");
  // Each of these tasks lacks exactly one thing (run, item or target path), so the error text
  // tells which check refused it. The run made of blanks must count as missing.
  home.sql(
      "INSERT INTO single_frame_tasks (id, source_type, status, source_batch_run_id, source_batch_item_id, "
      "output_target_path) VALUES ('blank_run', 'batch_result_rework', 'draft', '  ', 'i', '" +
      target + "'), ('no_item', 'batch_result_rework', 'draft', 'r', NULL, '" + target +
      "'), ('no_target', 'batch_result_rework', 'draft', 'r', 'i', NULL)");
  // The confirmed candidate "k" belongs to the local task and serves twice: confirming it is
  // refused because of the task's source, discarding it because of its own state.
  home.sql(
      "INSERT INTO single_frame_candidates (id, task_id, path, status) VALUES ('d', 't', '/x/d.png', "
      "'discarded'), ('gone', 't', '" +
      (home.dir.path() / "missing.png").string() + "', 'generated'), ('k', 'local', '/x/k.png', 'confirmed')");
  // One version has no backup path at all, the other names a file that does not exist; the two are
  // refused with different messages.
  home.sql(
      "INSERT INTO batch_item_versions (id, batch_run_id, batch_item_id, single_frame_task_id, "
      "single_frame_candidate_id, output_target_path, backup_path, replacement_path) VALUES ('v-null', 'r', 'i', "
      "'t', 'c1', '" +
      target + "', NULL, '/x'), ('v-gone', 'r', 'i', 't', 'c1', '" + target + "', '/nowhere/b.png', '/x')");
  // Both snapshots are taken after the last planted row and compared once after all the calls, so
  // a change by any refused command shows up.
  const std::string rows = home.dump();
  const auto files = home.files();
  // A payload of one batch result with some values replaced.
  const auto payload = [](std::initializer_list<std::pair<std::string, std::string>> changes) {
    // The base payload has its required fields filled in, so a case fails because of the values it
    // changes and not because of something else.
    Value p = Value::parse(
        R"({"batchRunId":"r","batchItemId":"i","fileName":"","originalPath":"/o","currentResultPath":"/c",)"
        R"("outputTargetPath":"/x/a.png","prompt":"","backend":"b","model":"m","aspectRatio":"1:1","imageSize":"2K"})");
    // Replaces a key that is present and adds one that is not; sendMode, for instance, is absent
    // from the base.
    for (const auto& [key, value] : changes) p[key] = value;
    return R"({"payloads":[)" + json::write(p) + "]}";
  };
  // Some rows rest on small differences: " t " is not trimmed into the existing task, the mask
  // data of 6 characters fails because base64 comes in groups of four, and the relative target
  // "a.png" has no folder to fall back on when its run does not exist.
  const struct {
    const char* command;
    std::string args;
    const char* text;
  } refused[] = {
      {"confirm_single_frame_candidate", R"({"taskId":"none","candidateId":"c1"})", "单帧任务不存在"},
      {"confirm_single_frame_candidate", R"({"taskId":"local","candidateId":"k"})",
       "只有来自澜影的单帧任务可以确认替换澜影结果"},
      {"confirm_single_frame_candidate", R"({"taskId":"blank_run","candidateId":"c1"})", "缺少来源澜影批次 ID"},
      {"confirm_single_frame_candidate", R"({"taskId":"no_item","candidateId":"c1"})", "缺少来源澜影条目 ID"},
      {"confirm_single_frame_candidate", R"({"taskId":"no_target","candidateId":"c1"})", "缺少澜影输出目标路径"},
      {"confirm_single_frame_candidate", R"({"taskId":"t","candidateId":"nope"})", "候选图不存在"},
      {"confirm_single_frame_candidate", R"({"taskId":"t","candidateId":"d"})", "已丢弃的候选图不能确认替换"},
      {"confirm_single_frame_candidate", R"({"taskId":"t","candidateId":"gone"})",
       "候选图文件不存在，无法替换澜影结果"},
      {"confirm_single_frame_candidate", R"({"taskId":"t"})",
       "invalid args `candidateId` for command `confirm_single_frame_candidate`: command "
       "confirm_single_frame_candidate missing required key candidateId"},
      {"restore_batch_item_version", R"({"versionId":"nope"})", "澜影版本记录不存在"},
      {"restore_batch_item_version", R"({"versionId":"v-null"})", "该版本没有可回滚的备份文件"},
      {"restore_batch_item_version", R"({"versionId":"v-gone"})", "候选图文件不存在，无法替换澜影结果"},
      {"discard_single_frame_candidate", R"({"taskId":"x","candidateId":"c1"})", "候选图不存在"},
      {"discard_single_frame_candidate", R"({"taskId":"local","candidateId":"k"})", "已确认候选不能丢弃"},
      {"delete_single_frame_task", R"({"id":"x"})", "单帧任务不存在或已删除"},
      {"delete_single_frame_task", R"({"id":" t "})", "单帧任务不存在或已删除"},
      {"save_single_frame_mask", R"({"taskId":"t","maskDataUrl":"no comma"})", "蒙版数据格式异常"},
      {"save_single_frame_mask", R"({"taskId":"t","maskDataUrl":"data:,QUJDRA"})", "蒙版数据解码失败: Invalid padding"},
      {"save_single_frame_mask", R"({"taskId":"../../x","maskDataUrl":","})", "单帧任务不存在"},
      {"create_single_frame_task", R"({"input":null})",
       "invalid args `input` for command `create_single_frame_task`: invalid type: null, expected struct "
       "SingleFrameTaskInput"},
      {"update_single_frame_task", R"({"input":{"references":"a"}})",
       "invalid args `input` for command `update_single_frame_task`: invalid type: string \"a\", expected a "
       "sequence"},
      {"create_single_frame_tasks_from_batch", R"({"payloads":[]})", "请选择要发送到单帧的澜影结果"},
      {"create_single_frame_tasks_from_batch", payload({{"batchRunId", "   "}}), "发送到单帧失败：批次 ID不能为空"},
      {"create_single_frame_tasks_from_batch", payload({{"sendMode", "Original"}}),
       "发送到单帧失败：未知发送模式 Original"},
      {"create_single_frame_tasks_from_batch", payload({{"batchRunId", "gone"}, {"outputTargetPath", "a.png"}}),
       "发送到单帧失败：无法解析输出目录"},
      {"create_single_frame_tasks_from_batch", payload({{"batchItemId", "a/b"}}),
       "创建单帧暂存目录失败: Invalid argument (os error 22)"},
      {"get_batch_item_versions", R"({"batchRunId":1})",
       "invalid args `batchRunId` for command `get_batch_item_versions`: invalid type: integer `1`, expected a "
       "string"},
  };
  // One host takes all the calls in turn, so a refusal must also leave it able to answer the next.
  for (const auto& c : refused) {
    const auto r = host.call(c.command, c.args);
    EXPECT_FALSE(r.ok) << c.command << " " << c.args;
    EXPECT_EQ(r.error, c.text) << c.command << " " << c.args;
  }
  EXPECT_EQ(home.dump(), rows);
  EXPECT_EQ(home.files(), files);
}

TEST(SingleFrameHost, AHostKilledWhileAConfirmationWaitsIsUndoneAtTheNextStart) {
  Home home;
  // Held by pointer so that the first host can be destroyed before the second starts on the same
  // files.
  auto host = std::make_unique<BrowserHost>(home.env());
  home.plant();
  const std::string rows = home.dump();

  // A connection apart from the host's, kept open so that its transaction outlives the kill.
  auto holder = home.connect();
  // BEGIN IMMEDIATE takes SQLite's write lock at once without changing a row, so the host's own
  // write has to wait until the rollback below.
  ASSERT_TRUE(holder.execute("BEGIN IMMEDIATE"));
  // The output is replaced (renamed into place) before the transaction waits for the lock: wait for that rename.
  FolderWatch watch;
  // The watch is in place before the call is made; added later, it could miss the rename.
  // IN_MOVED_TO reports a file arriving under its final name.
  ASSERT_TRUE(watch.add(home.out(), IN_MOVED_TO));
  // The call blocks for as long as the lock is held, so it needs its own thread. It uses host by
  // reference and must be joined before the pointer is reset.
  std::thread caller([&] {
    try {
      host->call("confirm_single_frame_candidate", R"({"taskId":"t","candidateId":"c1"})");
    } catch (const std::exception&) {
      // the host dies before it answers
    }
  });
  // The content is checked as well as the event, because other renames in the folder would also
  // wake the watch.
  watch.wait_until([&] { return read_text_file(home.target()) == std::string("new\0bytes\xff", 10); });
  // Only stored here and asserted after the join: a failing ASSERT returns from the test, and
  // destroying a thread that is still joinable would terminate the whole program.
  const std::string while_waiting = read_text_file(home.target());
  // SIGKILL cannot be caught, so the host gets no chance to tidy up and the replaced output stays
  // as it is.
  const auto status = host->process().stop(SIGKILL);
  caller.join();
  ASSERT_EQ(while_waiting, std::string("new\0bytes\xff", 10));
  // Confirms that the process ended by a signal and had not already exited by itself.
  ASSERT_TRUE(status && WIFSIGNALED(*status));
  // The lock has to be free before the next start, or the new host's writes would wait in the same
  // way.
  ASSERT_TRUE(holder.execute("ROLLBACK"));
  host.reset();

  // Nothing is asked of the new host before the checks below, so it is the start alone that puts
  // the old output back.
  BrowserHost again(home.env());
  EXPECT_EQ(read_text_file(home.target()), std::string("old\0output", 10));
  // The killed confirmation never committed, so the rows equal those from before the call, and the
  // restored file agrees with them again.
  EXPECT_EQ(home.dump(), rows);
  for (const auto& [name, bytes] : home.files()) {
    EXPECT_EQ(name.find("note:"), std::string::npos) << name;
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
  }
  // And the confirmation works once the lock is free.
  parsed_value_of(again, "confirm_single_frame_candidate", R"({"taskId":"t","candidateId":"c1"})");
  EXPECT_EQ(read_text_file(home.target()), std::string("new\0bytes\xff", 10));
}

}  // namespace
}  // namespace marlix::testing
