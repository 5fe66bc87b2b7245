// The database file, its connections and its schema: a new file holds exactly the stored format, an older file
// is upgraded in place with its rows, and connections wait for and fail on each other's locks as the engine says.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "db/batch_items.hpp"
#include "db/batch_runs.hpp"
#include "db/config_store.hpp"
#include "db/recovery.hpp"
#include "db_fixture.hpp"
#include "lib/setup.hpp"

namespace marlix::testing {
namespace {

namespace fs = std::filesystem;

// Each table's columns as the stored format declares them, and its declared foreign keys.
const std::map<std::string, std::vector<std::string>> kFreshColumns = {
    {"config", {"key TEXT PRIMARY KEY", "value TEXT NOT NULL"}},
    {"tasks",
     {"id TEXT PRIMARY KEY", "original_image TEXT", "prompt TEXT", "parameters TEXT", "status TEXT", "remote_url TEXT",
      "local_path TEXT", "created_at DATETIME DEFAULT CURRENT_TIMESTAMP"}},
    {"batch_runs",
     {
         "id TEXT PRIMARY KEY", "input_dir TEXT NOT NULL", "output_dir TEXT NOT NULL", "prompt TEXT",
         "official_special_id TEXT", "official_special_name TEXT", "backend TEXT", "model TEXT", "aspect_ratio TEXT",
         "image_size TEXT", "concurrency INTEGER", "persistent_mode INTEGER", "total_count INTEGER",
         "succeeded_count INTEGER DEFAULT 0", "failed_count INTEGER DEFAULT 0", "status TEXT NOT NULL",
         "created_at DATETIME DEFAULT CURRENT_TIMESTAMP", "completed_at DATETIME",
         // FOREIGN KEY lines are compared separately.
     }},
    {"batch_items",
     {"id TEXT PRIMARY KEY", "batch_run_id TEXT NOT NULL", "item_index INTEGER NOT NULL", "file_name TEXT NOT NULL",
      "original_path TEXT NOT NULL", "input_image_url TEXT", "output_path TEXT", "current_result_path TEXT",
      "status TEXT NOT NULL", "review_status TEXT DEFAULT 'unreviewed'", "progress_text TEXT", "cloud_task_id TEXT",
      "credits_cost REAL", "error_message TEXT", "retry_count INTEGER DEFAULT 0",
      "created_at DATETIME DEFAULT CURRENT_TIMESTAMP", "started_at DATETIME", "completed_at DATETIME"}},
    {"single_frame_tasks",
     {"id TEXT PRIMARY KEY",
      "source_type TEXT NOT NULL",
      "source_image_path TEXT",
      "current_image_path TEXT",
      "input_image_url TEXT",
      "mask_image_url TEXT",
      "input_image_upload_width INTEGER",
      "input_image_upload_height INTEGER",
      "mask_image_upload_width INTEGER",
      "mask_image_upload_height INTEGER",
      "upload_cache_version INTEGER",
      "reference_uploads_json TEXT",
      "references_json TEXT",
      "mask_path TEXT",
      "prompt TEXT",
      "official_special_id TEXT",
      "official_special_name TEXT",
      "backend TEXT",
      "model TEXT",
      "aspect_ratio TEXT",
      "image_size TEXT",
      "marlix_preview_quality TEXT",
      "marlix_preview_moderation TEXT",
      "status TEXT NOT NULL",
      "error_message TEXT",
      "source_batch_run_id TEXT",
      "source_batch_item_id TEXT",
      "output_target_path TEXT",
      "staging_dir TEXT",
      "created_at DATETIME DEFAULT CURRENT_TIMESTAMP",
      "updated_at DATETIME DEFAULT CURRENT_TIMESTAMP"}},
    {"single_frame_candidates",
     {"id TEXT PRIMARY KEY", "task_id TEXT NOT NULL", "path TEXT NOT NULL", "prompt TEXT", "official_special_id TEXT",
      "backend TEXT", "model TEXT", "params_json TEXT", "credits_cost REAL", "cloud_task_id TEXT",
      "status TEXT NOT NULL", "created_at DATETIME DEFAULT CURRENT_TIMESTAMP"}},
    {"batch_item_versions",
     {"id TEXT PRIMARY KEY", "batch_run_id TEXT NOT NULL", "batch_item_id TEXT NOT NULL",
      "single_frame_task_id TEXT NOT NULL", "single_frame_candidate_id TEXT NOT NULL",
      "output_target_path TEXT NOT NULL", "backup_path TEXT", "replacement_path TEXT NOT NULL",
      "created_at DATETIME DEFAULT CURRENT_TIMESTAMP", "restored_at DATETIME",
      // What a restore of the version brings back with its file.
      "prior_item_status TEXT", "prior_review_status TEXT", "prior_task_status TEXT", "prior_candidate_id TEXT"}},
};

// A table with no entry here is expected to have no foreign keys. The lists are compared in order,
// so they follow the order of declaration.
const std::map<std::string, std::vector<std::string>> kForeignKeys = {
    {"batch_items", {"FOREIGN KEY(batch_run_id) REFERENCES batch_runs(id)"}},
    {"single_frame_candidates", {"FOREIGN KEY(task_id) REFERENCES single_frame_tasks(id)"}},
    {"batch_item_versions",
     {"FOREIGN KEY(batch_run_id) REFERENCES batch_runs(id)", "FOREIGN KEY(batch_item_id) REFERENCES batch_items(id)",
      "FOREIGN KEY(single_frame_task_id) REFERENCES single_frame_tasks(id)",
      "FOREIGN KEY(single_frame_candidate_id) REFERENCES single_frame_candidates(id)"}},
};

// Written in the form that indexes() builds: table, then the key columns, with DESC where the
// order is descending and nothing where it is ascending.
const std::map<std::string, std::string> kIndexes = {
    {"idx_batch_items_run_index", "batch_items(batch_run_id, item_index)"},
    {"idx_batch_items_run_status", "batch_items(batch_run_id, status)"},
    {"idx_batch_item_versions_run_item", "batch_item_versions(batch_run_id, batch_item_id)"},
    {"idx_single_frame_candidates_task_created", "single_frame_candidates(task_id, created_at DESC)"},
    {"idx_single_frame_tasks_updated_created", "single_frame_tasks(updated_at DESC, created_at DESC)"},
};

// Rows of a query, each as its columns' texts joined by "|" (NULL as "NULL").
std::vector<std::string> rows(db::Connection& c, const std::string& sql) {
  std::vector<std::string> out;
  auto stmt = db::Statement::prepare(c, sql);
  // Throws so that a mistyped query fails the test instead of passing for an empty result.
  if (!stmt) throw std::runtime_error(stmt.error());
  while (auto row = stmt->step()) {
    if (!*row) break;
    std::string line;
    for (int i = 0; i < stmt->column_count(); ++i) {
      if (i) line += "|";
      // NULL is tested first, then the types from text to real. Reals take the six decimals of
      // std::to_string, so 2.5 would read "2.500000".
      if (stmt->is_null(i)) {
        line += "NULL";
      } else if (auto t = stmt->text(i)) {
        line += *t;
      } else if (auto n = stmt->integer(i)) {
        line += std::to_string(*n);
      } else {
        line += std::to_string(*stmt->real(i));
      }
    }
    out.push_back(line);
  }
  return out;
}

// A column's definition written back from what the engine reports of it.
std::vector<std::string> column_definitions(db::Connection& c, const std::string& table) {
  // Turns a row such as "review_status|TEXT|0|'unreviewed'|0" into "review_status TEXT DEFAULT
  // 'unreviewed'". The default is reported as SQL text, which is why its quotes survive.
  std::vector<std::string> out;
  for (const auto& r :
       rows(c, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" + table + "') ORDER BY cid")) {
    std::vector<std::string> f;
    std::stringstream ss(r);
    // Splitting on the bar works because no name, type or default in this schema contains one.
    for (std::string part; std::getline(ss, part, '|');) f.push_back(part);
    std::string def = f[0] + " " + f[1];
    // The parts are added in a fixed order, and kFreshColumns has to spell its definitions the
    // same way. A TEXT primary key is not reported as NOT NULL by SQLite, so "id TEXT PRIMARY KEY"
    // comes back without it.
    if (f[4] != "0") def += " PRIMARY KEY";
    if (f[2] != "0") def += " NOT NULL";
    if (f[3] != "NULL") def += " DEFAULT " + f[3];
    out.push_back(def);
  }
  return out;
}

std::vector<std::string> foreign_keys(db::Connection& c, const std::string& table) {
  std::vector<std::string> out;
  // SQLite numbers a table's foreign keys from the last declared to the first, so descending ids
  // give the order of declaration. The column names are quoted because they are SQL keywords.
  for (const auto& r :
       rows(c, "SELECT \"from\", \"table\", \"to\" FROM pragma_foreign_key_list('" + table + "') ORDER BY id DESC")) {
    std::vector<std::string> f;
    std::stringstream ss(r);
    for (std::string part; std::getline(ss, part, '|');) f.push_back(part);
    // For example, "batch_run_id|batch_runs|id" becomes "FOREIGN KEY(batch_run_id) REFERENCES
    // batch_runs(id)".
    out.push_back("FOREIGN KEY(" + f[0] + ") REFERENCES " + f[1] + "(" + f[2] + ")");
  }
  return out;
}

std::map<std::string, std::string> indexes(db::Connection& c) {
  std::map<std::string, std::string> out;
  // Leaves out the indexes that SQLite makes by itself for the TEXT primary keys.
  for (const auto& r :
       rows(c, "SELECT name, tbl_name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_autoindex%'")) {
    const auto bar = r.find('|');
    const std::string name = r.substr(0, bar);
    std::string on = r.substr(bar + 1) + "(";
    bool first = true;
    // index_xinfo reports the sort direction, which index_info does not. It also lists the rowid
    // that SQLite appends to an index, and key = 1 drops it.
    for (const auto& k : rows(c, "SELECT name, \"desc\" FROM pragma_index_xinfo('" + name + "') WHERE key = 1")) {
      const auto kb = k.find('|');
      if (!first) on += ", ";
      first = false;
      // A row "created_at|1" gives "created_at DESC", and "task_id|0" gives "task_id".
      on += k.substr(0, kb) + (k.substr(kb + 1) == "1" ? " DESC" : "");
    }
    out[name] = on + ")";
  }
  return out;
}

std::string read_fixture(const std::string& name) {
  const fs::path p = fs::path(MARLIX_TESTS_DIR) / "fixtures" / "db" / name;
  std::ifstream in(p);
  // A missing fixture is reported with its path; otherwise the empty text would run as SQL without
  // an error and the test would fail later for no visible reason.
  if (!in) throw std::runtime_error("missing fixture " + p.string());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using DbSchema = DbTest;

TEST_F(DbSchema, AFreshFileHoldsExactlyTheStoredFormat) {
  const fs::path file = *core().settings.dirs.data / "marlix.db";
  ASSERT_TRUE(fs::is_regular_file(file));
  auto c = connect();
  const auto tables = rows(c, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  // The full list is compared, so an extra table fails the test as much as a missing one. A new
  // table needs an entry here and in kFreshColumns.
  EXPECT_EQ(tables, (std::vector<std::string>{"batch_item_versions", "batch_items", "batch_runs", "config",
                                              "single_frame_candidates", "single_frame_tasks", "tasks"}));
  for (const auto& [table, columns] : kFreshColumns) {
    EXPECT_EQ(column_definitions(c, table), columns) << table;
    const auto fk = kForeignKeys.find(table);
    EXPECT_EQ(foreign_keys(c, table), fk == kForeignKeys.end() ? std::vector<std::string>{} : fk->second) << table;
  }
  EXPECT_EQ(indexes(c), kIndexes);
  EXPECT_EQ(rows(c, "SELECT name FROM sqlite_master WHERE type IN ('view', 'trigger')"), std::vector<std::string>{});
  // Every connection enforces the declared keys.
  EXPECT_EQ(rows(c, "PRAGMA foreign_keys"), std::vector<std::string>{"1"});
}

TEST_F(DbSchema, ASecondSetUpChangesNothing) {
  exec("INSERT INTO config (key, value) VALUES ('k', 'v')");
  auto c = connect();
  const auto before = rows(c, "SELECT type, name, sql FROM sqlite_master ORDER BY name");
  // SQLite raises this number whenever the schema changes, so it also reveals a change that leaves
  // the stored SQL text the same, such as dropping and making again an index.
  const auto version = rows(c, "PRAGMA schema_version");
  // Runs set-up again on the same folder while another connection is open and a row is stored.
  ASSERT_TRUE(db::init_database(core().db, core().settings.dirs));
  EXPECT_EQ(rows(c, "SELECT type, name, sql FROM sqlite_master ORDER BY name"), before);
  EXPECT_EQ(rows(c, "PRAGMA schema_version"), version);
  EXPECT_EQ(*db::get_config(core().db, "k"), "v");
}

TEST(DbSchemaUpgrade, AnEarliestFileIsUpgradedInPlaceWithItsRowsKept) {
  TestCore t;
  fs::create_directories(*t.core.settings.dirs.data);
  const fs::path file = *t.core.settings.dirs.data / "marlix.db";
  {
    // The block closes this connection before set-up opens the file, so the old schema is complete
    // and no lock is left on it.
    auto c = db::Connection::open(file);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->execute(read_fixture("earliest_schema.sql").c_str()));
  }
  ASSERT_TRUE(lib::setup_core(t.core));
  auto c = db::Connection::open(file);
  ASSERT_TRUE(c);

  // The added columns stand at the end, in the order of the upgrade steps; everything else is unchanged.
  auto fresh_without = [](const std::string& table, const std::vector<std::string>& added) {
    // Takes the added columns out of their fresh positions and puts them at the end, where ALTER
    // TABLE ADD COLUMN places them. In batch_items, input_image_url moves from sixth place to
    // last.
    std::vector<std::string> out;
    for (const auto& def : kFreshColumns.at(table)) {
      const std::string name = def.substr(0, def.find(' '));
      // An added definition matches when it starts with the column's name and a space. The space
      // keeps a name from matching a longer one that merely begins with it.
      if (std::find_if(added.begin(), added.end(), [&](const std::string& a) { return a.rfind(name + " ", 0) == 0; }) ==
          added.end()) {
        out.push_back(def);
      }
    }
    out.insert(out.end(), added.begin(), added.end());
    return out;
  };
  EXPECT_EQ(column_definitions(*c, "batch_items"), fresh_without("batch_items", {"input_image_url TEXT"}));
  // The order of this list matters: it is the order in which the upgrade adds the columns, and the
  // comparison is exact.
  EXPECT_EQ(
      column_definitions(*c, "single_frame_tasks"),
      fresh_without("single_frame_tasks",
                    {"input_image_url TEXT", "mask_image_url TEXT", "input_image_upload_width INTEGER",
                     "input_image_upload_height INTEGER", "mask_image_upload_width INTEGER",
                     "mask_image_upload_height INTEGER", "upload_cache_version INTEGER", "reference_uploads_json TEXT",
                     "error_message TEXT", "marlix_preview_quality TEXT", "marlix_preview_moderation TEXT"}));
  EXPECT_EQ(column_definitions(*c, "single_frame_candidates"),
            fresh_without("single_frame_candidates", {"cloud_task_id TEXT", "params_json TEXT"}));
  // This table has to come out in the fresh order, with no column moved to the end.
  EXPECT_EQ(column_definitions(*c, "batch_item_versions"), kFreshColumns.at("batch_item_versions"));
  EXPECT_EQ(indexes(*c), kIndexes);

  // Old rows hold NULL in the new columns, and the store's queries read them.
  EXPECT_EQ(rows(*c, "SELECT id, input_image_url FROM batch_items ORDER BY id"),
            (std::vector<std::string>{"item-1|NULL", "item-2|NULL"}));
  EXPECT_EQ(rows(*c,
                 "SELECT marlix_preview_quality, marlix_preview_moderation, error_message FROM "
                 "single_frame_tasks"),
            std::vector<std::string>{"NULL|NULL|NULL"});
  // The spaces around the value have to survive both the upgrade and the read.
  EXPECT_EQ(*db::get_config(t.core.db, "theme"), " dark ");
  auto items = db::list_batch_items(t.core.db, "vorel-1");
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].review_status, "approved");
  EXPECT_EQ((*items)[0].credits_cost, 2.5);
  auto runs = db::list_batch_runs(t.core.db, std::nullopt);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 1u);
  // The batch_runs table has no cost column, so this figure has to be worked out from other rows
  // when the runs are listed.
  EXPECT_EQ((*runs)[0].credits_cost, 3.5);
  // Recovery changes items and the deletion below removes the run, so both come after the checks
  // of the listings.
  auto recovered = db::recover_interrupted_batch_items(t.core.db);
  ASSERT_TRUE(recovered) << recovered.error();
  ASSERT_EQ(recovered->size(), 1u);
  EXPECT_EQ((*recovered)[0].cloud_task_id, "task-2");
  EXPECT_TRUE(db::delete_batch_run(t.core.db, "vorel-1"));
  // The single-frame task outlives the run it came from: its row is still there, with the
  // reference to the run cleared.
  EXPECT_EQ(rows(*c, "SELECT source_type, source_batch_run_id FROM single_frame_tasks"),
            std::vector<std::string>{"history_rework|NULL"});
}

// TestCore alone does not run set-up, so no database path is recorded. Each operation has to
// return this error instead of opening or making a file somewhere.
TEST(DbConnection, EveryOperationFailsBeforeSetUpRecordedThePath) {
  TestCore t;
  EXPECT_EQ(db::open_database(t.core.db).error(), "DB not initialized");
  EXPECT_EQ(db::get_config(t.core.db, "k").error(), "DB not initialized");
  EXPECT_EQ(db::list_batch_items(t.core.db, "r").error(), "DB not initialized");
  EXPECT_EQ(db::recover_interrupted_batch_items(t.core.db).error(), "DB not initialized");
}

TEST(DbConnection, WithoutADataFolderTheFileGoesToTheWorkingDirectory) {
  TestCore t;
  t.core.settings.dirs.data.reset();
  const fs::path before = fs::current_path();
  // The working directory belongs to the whole process. It is moved to the test's own folder so
  // that the file is made there.
  fs::current_path(t.dir.path());
  const auto st = db::init_database(t.core.db, t.core.settings.dirs);
  // Put back before the first assertion, since a failed ASSERT returns at once and would leave
  // later tests in the wrong directory.
  fs::current_path(before);
  ASSERT_TRUE(st) << st.error();
  EXPECT_TRUE(fs::is_regular_file(t.dir.path() / "marlix.db"));
  // The recorded path is relative, so what it refers to depends on the working directory at the
  // time of opening.
  EXPECT_EQ(*t.core.db.database_path.copy(), fs::path(".") / "marlix.db");
}

TEST(DbConnection, AFolderThatCannotBeMadeFailsSetUpWithTheOpenError) {
  TestCore t;
  // A regular file stands where a parent folder is needed. Unlike missing permissions, this also
  // stops a process that runs as root.
  write_text_file(t.dir.path() / "blocker", "x");
  t.core.settings.dirs.data = t.dir.path() / "blocker" / "data";
  const auto st = lib::setup_core(t.core);
  ASSERT_FALSE(st);
  // The failed creation of the folder is not what gets reported; the error comes from the attempt
  // to open the file.
  EXPECT_EQ(st.error(), "unable to open database file");
  // The path stays recorded, so later operations report the same failure rather than "DB not initialized".
  EXPECT_EQ(db::open_database(t.core.db).error(), "unable to open database file");
}

TEST_F(DbSchema, DeclaredForeignKeysAreEnforced) {
  auto orphan = event("item_started", "i1", "no-such-run", "started");
  // The upsert writes through the store's own connection, so this shows the keys enforced there as
  // well as on the test's connection below.
  EXPECT_EQ(db::upsert_batch_item(core().db, orphan).error(), "FOREIGN KEY constraint failed");
  add_run("r1");
  add_item("r1", "i1", 0, "completed");
  auto c = connect();
  // The run still has item "i1", so a plain DELETE is refused and the row count stays at 1.
  EXPECT_EQ(c.execute("DELETE FROM batch_runs WHERE id = 'r1'").error(), "FOREIGN KEY constraint failed");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM batch_runs"), "1");
}

// Holds the write lock of the database on a connection of its own thread, for `hold` when given, else until
// `release` is called.
class LockHolder {
 public:
  LockHolder(const fs::path& file, std::optional<std::chrono::milliseconds> hold) {
    // The future is taken while the lambda is being built, on the calling thread, so release() may
    // be called at any time after that. The thread uses this object's members through `this`, so
    // the object must outlive it.
    thread_ = std::thread([this, file, hold, released = release_.get_future()] {
      auto c = db::Connection::open(file);
      // BEGIN EXCLUSIVE takes the lock at once, where a plain BEGIN would wait for the first
      // statement that needs it.
      if (!c || !c->execute("BEGIN EXCLUSIVE")) {
        // Reports the failure instead of leaving wait_locked() blocked for good.
        locked_.set_value(false);
        return;
      }
      locked_.set_value(true);
      if (hold) {
        std::this_thread::sleep_for(*hold);
      } else {
        released.wait();
      }
      (void)c->execute("COMMIT");
    });
  }
  // May be called once per holder, because a promise gives out its future a single time and throws
  // on a second request.
  bool wait_locked() { return locked_.get_future().get(); }
  void release() {
    // Setting a promise twice throws, and the destructor calls release() again after a test has
    // done so. The flag makes the second call do nothing. A holder with a fixed time ignores the
    // signal.
    if (!released_) release_.set_value();
    released_ = true;
  }
  ~LockHolder() {
    // The signal has to come before the join, or a holder without a fixed time would wait for
    // ever. This also covers a test that returns early from a failed ASSERT.
    release();
    thread_.join();
  }

 private:
  std::promise<bool> locked_;
  std::promise<void> release_;
  bool released_ = false;
  std::thread thread_;
};

TEST_F(DbSchema, AWriteWaitsForAShortLockAndFailsOnOneHeldPastTheBusyTimeout) {
  const fs::path file = *core().db.database_path.copy();
  {
    LockHolder holder(file, std::chrono::milliseconds(1000));
    // Without this wait the write could run before the lock is taken and succeed without having
    // waited for anything.
    ASSERT_TRUE(holder.wait_locked());
    // Starts while the lock is held for 1000 ms, so it succeeds only if the connection keeps
    // trying for at least what is left of that time.
    const auto st = db::save_config(core().db, "k", "after the short lock");
    EXPECT_TRUE(st) << st.error();
  }
  EXPECT_EQ(*db::get_config(core().db, "k"), "after the short lock");
  {
    // Held until the write has given up, however long a loaded machine makes it take.
    LockHolder holder(file, std::nullopt);
    ASSERT_TRUE(holder.wait_locked());
    const auto st = db::save_config(core().db, "k", "never written");
    // Released before the assertions, once the result is known, so the lock cannot end early and
    // let the write through.
    holder.release();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "database is locked");
  }
  // The end of the block has joined the holder's thread, so its lock is gone and the read does not
  // have to compete with it. The value is still the one from the first write.
  EXPECT_EQ(*db::get_config(core().db, "k"), "after the short lock");
}

}  // namespace
}  // namespace marlix::testing
