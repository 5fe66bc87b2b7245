// The store's listings as the page receives them: every reply text over one planted store, compared byte for
// byte with tests/golden/db_listings.txt (MARLIX_UPDATE_GOLDEN=1 rewrites it). The store holds what the writers
// make and what they never make: NULLs, numbers of every shape, escapes, invalid UTF-8, unreadable rows.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "commands/dispatcher.hpp"
#include "commands/table.hpp"
#include "db/loaders.hpp"
#include "db_fixture.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace marlix::testing {
namespace {

namespace fs = std::filesystem;

class DbListings : public DbTest {
 protected:
  // The reply as the page receives it: "ok " and the value's text, or "error " and the error's text.
  std::string call(const std::string& name, const std::string& args = "{}") {
    auto parsed = json::parse_value(args);
    EXPECT_TRUE(parsed) << args;
    // The listings answer from the command lane: the reply is awaited, not read at once.
    auto answered = std::make_shared<std::promise<std::string>>();
    auto future = answered->get_future();
    auto reply = std::make_shared<commands::Reply>(
        [answered](commands::Answer a) { answered->set_value((a.ok ? "ok " : "error ") + std::move(a.text)); });
    const auto handled =
        dispatcher_.dispatch(core(), commands::Call{name, commands::Payload::of(std::move(*parsed)), std::move(reply)});
    EXPECT_EQ(handled, commands::Dispatched::Handled) << name;
    if (handled != commands::Dispatched::Handled) return "<no answer>";
    return future.get();
  }

  void plant() {
    exec(
        "INSERT INTO batch_runs (id, input_dir, output_dir, prompt, official_special_id, official_special_name, "
        "backend, model, aspect_ratio, image_size, concurrency, persistent_mode, total_count, succeeded_count, "
        "failed_count, status, created_at, completed_at) VALUES "
        "('run-a', '/in/甲', '/out/\"q\"\\b', '换成白底\n第二行\t制表', 'sp-1', '特效', 'xais', 'm1', '3:4', '2K', "
        "3, 1, 12, 2, 1, 'completed', '2024-03-04 05:06:00', '2024-03-04 05:07:00'),"
        "('run-b', '/in', '/out', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
        "'running', '2024-03-05 00:00:00', NULL),"
        "('run-c', '/in', '/out', 'p', NULL, NULL, 'ai521', 'm', '1:1', NULL, 0, 0, 0, 0, 0, 'failed', "
        "NULL, NULL),"
        "('run-x', '/in', '/out', 'p', NULL, NULL, 'x', 'm', '1:1', NULL, x'01', 1, 1, 0, 0, 'running', "
        "'2024-03-06 00:00:00', NULL),"
        "('run-e', '/in', '/out', 'p', NULL, NULL, 'x', 'm', '1:1', NULL, 1, 7, 1, 0, 0, 'completed', "
        "'2024-03-01 00:00:00', '2024-03-01 00:00:01')");
    exec("UPDATE batch_runs SET prompt = CAST(x'e68da2ff41' AS TEXT) WHERE id = 'run-c'");
    exec(
        "INSERT INTO batch_items (id, batch_run_id, item_index, file_name, original_path, input_image_url, "
        "output_path, current_result_path, status, review_status, progress_text, cloud_task_id, credits_cost, "
        "error_message, retry_count, created_at, started_at, completed_at) VALUES "
        "('a', 'run-a', 0, 'a.jpg', '/in/甲/a.jpg', 'https://img.example/a.jpg', '/out/a.png', '/out/a.png', "
        "'completed', 'approved', '完成', 'task-a', 0.1, NULL, 0, '2024-03-04 05:06:01', '2024-03-04 05:06:02', "
        "'2024-03-04 05:06:03'),"
        "('b', 'run-a', 1, 'b\"\\\n.jpg', '/in/b.jpg', NULL, NULL, NULL, 'failed', 'rejected', "
        "'x' || char(1) || char(31) || char(127) || 'y', NULL, 2, '失败：\r\n原因', 3, NULL, NULL, NULL),"
        "('c', 'run-a', 2, 'c.jpg', '/in/c.jpg', NULL, NULL, NULL, 'generating', 'unreviewed', '生成中', "
        "'task-c', 1e20, NULL, 9223372036854775807, '2024-03-04 05:06:01', NULL, NULL),"
        "('d', 'run-a', 3, 'd.jpg', '/in/d.jpg', NULL, NULL, NULL, 'uploading', 'unreviewed', NULL, NULL, "
        "1.5e-7, NULL, -1, '2024-03-04 05:06:01', NULL, NULL),"
        "('e', 'run-a', 4, 'e.jpg', '/in/e.jpg', NULL, NULL, NULL, 'completed', NULL, NULL, NULL, NULL, NULL, 0, "
        "NULL, NULL, NULL),"
        "('f', 'run-a', 5, 'f.jpg', '/in/f.jpg', NULL, NULL, NULL, 'completed', 'unreviewed', NULL, NULL, "
        "x'00', NULL, 0, NULL, NULL, NULL),"
        "('g', 'run-a', -7, 'g.jpg', '/in/g.jpg', NULL, NULL, NULL, 'reworked', 'unreviewed', NULL, NULL, "
        "-0.0, NULL, 0, NULL, NULL, NULL),"
        "('h', 'run-a', 7, 'h.jpg', '/in/h.jpg', NULL, NULL, NULL, 'completed', 'unreviewed', NULL, NULL, "
        "123456789.125, NULL, 'many', NULL, NULL, NULL),"
        "('i', 'run-a', 8, 'i.jpg', '/in/i.jpg', 'https://img.example/i.jpg', NULL, NULL, 'saving', "
        "'unreviewed', NULL, 'task-i', NULL, NULL, 0, NULL, NULL, NULL),"
        "('j', 'run-b', 0, 'j.jpg', '/in/j.jpg', NULL, NULL, NULL, 'billing', 'unreviewed', NULL, '', 3.0, "
        "NULL, 0, NULL, NULL, NULL),"
        "('k', 'run-b', 1, 'k.jpg', '/in/k.jpg', NULL, NULL, NULL, 'started', 'unreviewed', NULL, x'aa', NULL, "
        "NULL, 0, NULL, NULL, NULL)");
    exec("UPDATE batch_items SET file_name = CAST(x'41ff42c3' AS TEXT) WHERE id = 'i'");
    exec(
        "INSERT INTO tasks (id, original_image, prompt, parameters, status, remote_url, local_path, created_at) "
        "VALUES ('t1', '/in/a.jpg', '换成白底', '{\"k\":1}', 'completed', 'https://r.example/1', '/out/1.png', "
        "'2024-01-01 00:00:01'),"
        "('t2', '/in/b.jpg', NULL, '{}', 'queued', '', '', '2024-01-01 00:00:02'),"
        "('t3', '/in/\"c\".jpg', 'p\\q', '{}', 'failed', '', '', '2024-01-01 00:00:03'),"
        "('t4', '/in/d.jpg', 'p', '{}', 'queued', '', '', NULL)");
  }

 private:
  commands::Dispatcher dispatcher_{commands::command_table()};
};

TEST_F(DbListings, RepliesOverAPlantedStoreMatchTheGoldenFile) {
  plant();
  std::string out;
  auto record = [&](const std::string& what, const std::string& reply) { out += what + "\n" + reply + "\n\n"; };
  for (const char* args : {R"({"batchRunId":"run-a"})", R"({"batchRunId":"run-b"})", R"({"batchRunId":"none"})"}) {
    record(std::string("get_batch_items ") + args, call("get_batch_items", args));
  }
  for (const char* args : {"{}", R"({"limit":2})", R"({"limit":-5})"}) {
    record(std::string("get_batch_runs ") + args, call("get_batch_runs", args));
  }
  record("get_history {}", call("get_history"));
  // The single-item form the task store answers, with the run's total.
  auto c = connect();
  for (const char* id : {"a", "b", "e", "j"}) {
    auto item = db::load_batch_item_event(c, id);
    ASSERT_TRUE(item) << item.error();
    ASSERT_TRUE(item->has_value());
    record(std::string("load_batch_item_event ") + id, db::to_json_text(**item));
    record(std::string("load_batch_item_event ") + id + " as a reply's item",
           db::to_json_text(**item, db::ItemJson::Reply));
  }
  record("recover_interrupted_batch_items {}", call("recover_interrupted_batch_items"));
  record("recover_interrupted_batch_items {} again", call("recover_interrupted_batch_items"));

  const fs::path golden = fs::path(MARLIX_GOLDEN_DIR) / "db_listings.txt";
  if (std::getenv("MARLIX_UPDATE_GOLDEN")) write_text_file(golden, out);
  EXPECT_EQ(out, read_text_file(golden));
}

// Every listing and a write, on a store that cannot serve them: each answers the database's error, never an
// empty or shortened list.
TEST_F(DbListings, AStoreThatCannotBeReadOrWrittenAnswersItsError) {
  plant();
  const fs::path file = *core().db.database_path.copy();
  const std::string items = call("get_batch_items", R"({"batchRunId":"run-a"})");
  ASSERT_EQ(items.rfind("ok [{", 0), 0u) << items;

  struct Case {
    const char* name;
    std::string expected;  // of every listing but the read-only store's, and of the write
  };
  for (const Case& c :
       {Case{"read-only", "attempt to write a readonly database"}, Case{"not a database", "file is not a database"}}) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "read-only") {
      // A read-only open, as a file the process may not write gives (the tests may run as root, who may).
      core().db.database_path.record("file:" + file.string() + "?mode=ro");
      EXPECT_EQ(call("get_batch_items", R"({"batchRunId":"run-a"})"), items);
    } else {
      write_text_file(file, std::string(4096, 'x'));
      for (const char* listing : {"get_batch_runs", "get_history", "recover_interrupted_batch_items"}) {
        EXPECT_EQ(call(listing), "error " + c.expected) << listing;
      }
      EXPECT_EQ(call("get_batch_items", R"({"batchRunId":"run-a"})"), "error " + c.expected);
    }
    EXPECT_EQ(call("save_config", R"({"key":"theme","value":"dark"})"), "error " + c.expected);
    EXPECT_EQ(call("recover_interrupted_batch_items"), "error " + c.expected);
    core().db.database_path.record(file);
  }
}

// A store damaged past its first rows: the listing fails with the database's error once the step reaches the
// damage, and answers no shortened list as if it were whole.
TEST_F(DbListings, DamageMetWhileSteppingFailsTheListing) {
  plant();
  exec("UPDATE batch_items SET progress_text = NULL");
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1999) "
      "INSERT INTO batch_items (id, batch_run_id, item_index, file_name, original_path, status, review_status) "
      "SELECT 'many-' || i, 'run-a', 100 + i, printf('%0300d.jpg', i), '/in/x.jpg', 'started', 'unreviewed' "
      "FROM n");
  const std::string whole = call("get_batch_items", R"({"batchRunId":"run-a"})");
  ASSERT_EQ(whole.rfind("ok [", 0), 0u);
  const fs::path file = *core().db.database_path.copy();
  const auto size = fs::file_size(file);
  {
    // Zeroes a page near the end of the items' rows, which the listing reaches after many good rows.
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>((size / 4096 - 3) * 4096));
    const std::string zeros(4096, '\0');
    f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
  }
  EXPECT_EQ(call("get_batch_items", R"({"batchRunId":"run-a"})"), "error database disk image is malformed");
}

// A disk that fills in the middle of a write: the write fails with the database's error, its transaction leaves
// nothing behind, and the listings answer what was stored before.
TEST_F(DbListings, AFullDiskFailsTheWriteAndKeepsWhatWasStored) {
  plant();
  const std::string before = call("get_batch_items", R"({"batchRunId":"run-a"})");
  auto c = connect();
  ASSERT_TRUE(c.execute("PRAGMA max_page_count = 1"));  // clamped to the pages the file has now
  {
    auto tx = db::Transaction::begin_immediate(c);
    ASSERT_TRUE(tx) << tx.error();
    Status st = ok();
    for (int i = 0; i < 10000 && st; ++i) {
      st = db::run_statement(c,
                             "INSERT INTO batch_items (id, batch_run_id, item_index, file_name, original_path, "
                             "status) VALUES (?1, 'run-a', ?2, ?3, '/in/x.jpg', 'started')",
                             "full-" + std::to_string(i), std::int64_t{100 + i}, std::string(200, 'n'));
    }
    ASSERT_FALSE(st) << "the store never filled";
    EXPECT_EQ(st.error(), "database or disk is full");
  }
  EXPECT_EQ(call("get_batch_items", R"({"batchRunId":"run-a"})"), before);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM batch_items WHERE id LIKE 'full-%'"), "0");
}

}  // namespace
}  // namespace marlix::testing
