// The configuration store and the legacy task log.
#include <gtest/gtest.h>

#include "db/config_store.hpp"
#include "db/legacy_tasks.hpp"
#include "db_fixture.hpp"
#include "json/writer.hpp"

namespace marlix::testing {
namespace {

using DbConfig = DbTest;
using DbLegacyTasks = DbTest;

TEST_F(DbConfig, KeysAndValuesAreStoredExactlyAndAMissingKeyReadsEmpty) {
  // A missing key is a successful read of "", so callers cannot tell it from a key saved with an
  // empty value.
  EXPECT_EQ(*db::get_config(core().db, "never saved"), "");
  ASSERT_TRUE(db::save_config(core().db, "k", "first"));
  // Saving again overwrites the row, and spaces and tabs around the value are kept.
  ASSERT_TRUE(db::save_config(core().db, "k", "  second\t"));
  EXPECT_EQ(*db::get_config(core().db, "k"), "  second\t");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM config"), "1");
  // Keys are case sensitive: "K" gets its own row and is untouched by the later write to "k".
  ASSERT_TRUE(db::save_config(core().db, "K", "other key"));
  ASSERT_TRUE(db::save_config(core().db, "k", ""));
  EXPECT_EQ(*db::get_config(core().db, "k"), "");
  EXPECT_EQ(*db::get_config(core().db, "K"), "other key");
  // Text that looks like SQL or JSON is a value like any other.
  const std::string tricky = R"('); DROP TABLE config; -- {"a":1})";
  // Used as key and as value, so both have to reach SQLite as data and not as part of the
  // statement.
  ASSERT_TRUE(db::save_config(core().db, tricky, tricky));
  EXPECT_EQ(*db::get_config(core().db, tricky), tricky);
}

TEST_F(DbConfig, AStoredValueThatIsNotTextReadsEmpty) {
  // Raw SQL stores a blob, which must read as "" and not as an error.
  exec("INSERT INTO config (key, value) VALUES ('n', x'3432')");
  EXPECT_EQ(*db::get_config(core().db, "n"), "");
}

TEST_F(DbLegacyTasks, RowsAreQueuedThenGivenTheirEndStatus) {
  ASSERT_TRUE(db::insert_task(core().db, "i1", "/in/a.png", "p1", "{\"x\":1}"));
  ASSERT_TRUE(db::update_task_status(core().db, "i1", "completed", "", ""));
  // An unknown id is accepted and, as the single history row below shows, adds nothing.
  ASSERT_TRUE(db::update_task_status(core().db, "unknown", "failed", "", ""));
  // Inserting an existing id replaces the task: the completed status goes back to queued and the
  // image and prompt are the new ones.
  ASSERT_TRUE(db::insert_task(core().db, "i1", "/in/b.png", "官方特调：精修", "{}"));
  auto history = db::get_history(core().db);
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 1u);
  const auto& t = (*history)[0];
  EXPECT_EQ(t.status, "queued");
  EXPECT_EQ(t.original_image, "/in/b.png");
  EXPECT_EQ(t.prompt, "官方特调：精修");
  // Keys in byte order.
  std::string written;
  db::append_json(written, t);
  // Cuts the text at the first comma to compare only the first key, whose time is not known in
  // advance.
  EXPECT_EQ(written.substr(0, written.find(',')), "{\"created_at\":\"" + t.created_at + "\"");
  EXPECT_NE(written.find(R"("id":"i1","local_path":"","original_image":"/in/b.png","parameters":"{}","prompt":)"),
            std::string::npos);
}

TEST_F(DbLegacyTasks, HistoryListsTheHundredNewestAndSkipsUnreadableRows) {
  {
    auto c = connect();
    auto tx = db::Transaction::begin_deferred(c);
    ASSERT_TRUE(tx);
    for (int i = 0; i < 150; ++i) {
      char stamp[32];
      // i = 149 gives 00:02:29, so a higher number is always newer.
      std::snprintf(stamp, sizeof stamp, "2024-01-01 00:%02d:%02d", i / 60, i % 60);
      ASSERT_TRUE(db::run_statement(c,
                                    "INSERT INTO tasks (id, original_image, prompt, parameters, status, remote_url, "
                                    "local_path, created_at) VALUES (?1, 'o', ?2, 'p', 'queued', '', '', ?3)",
                                    "t" + std::to_string(i), std::string("p"), std::string(stamp)));
    }
    ASSERT_TRUE(tx->commit());
  }
  // The unreadable row lies inside the newest hundred and still uses up one of its places, so no
  // older row moves up to fill it.
  exec("UPDATE tasks SET prompt = NULL WHERE id = 't148'");
  auto history = db::get_history(core().db);
  ASSERT_TRUE(history);
  // The 100 newest rows are t149 … t50; t148 is among them but unreadable.
  ASSERT_EQ(history->size(), 99u);
  EXPECT_EQ(history->front().id, "t149");
  EXPECT_EQ((*history)[1].id, "t147");
  EXPECT_EQ(history->back().id, "t50");
}

}  // namespace
}  // namespace marlix::testing
