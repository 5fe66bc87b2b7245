#pragma once
// A core with a fresh database in a temporary data folder, and raw SQL helpers for setting up rows that the
// store's own writers would never make (NULLs, odd storage classes, fixed timestamps).
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "db/batch_items.hpp"
#include "db/batch_runs.hpp"
#include "db/connection.hpp"
#include "db/schema.hpp"
#include "test_core.hpp"

namespace marlix::testing {

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(db::init_database(core().db, core().settings.dirs)) << "init failed"; }

  Core& core() { return t_.core; }
  const TempDir& dir() const { return t_.dir; }

  db::Connection connect() {
    auto c = db::open_database(core().db);
    if (!c) throw std::runtime_error(c.error());
    return std::move(*c);
  }
  void exec(const std::string& sql) {
    auto c = connect();
    auto st = c.execute(sql.c_str());
    ASSERT_TRUE(st) << st.error() << " in " << sql;
  }
  // The first column of the first row as text ("NULL" for a null), or "<none>" when there is no row.
  std::string scalar(const std::string& sql) {
    auto c = connect();
    auto stmt = db::Statement::prepare(c, sql);
    if (!stmt) return "<error: " + stmt.error() + ">";
    auto row = stmt->step();
    if (!row) return "<error: " + row.error() + ">";
    if (!*row) return "<none>";
    if (stmt->is_null(0)) return "NULL";
    if (auto t = stmt->text(0)) return *t;
    if (auto i = stmt->integer(0)) return std::to_string(*i);
    if (auto d = stmt->real(0)) return std::to_string(*d);
    return "<blob>";
  }

  db::NewBatchRun run(std::string id, std::int64_t total = 3) {
    db::NewBatchRun r;
    r.id = std::move(id);
    r.input_dir = "/in";
    r.output_dir = "/out";
    r.prompt = "p";
    r.backend = "xais";
    r.model = "m";
    r.aspect_ratio = "1:1";
    r.concurrency = 2;
    r.total_count = total;
    return r;
  }
  void add_run(const std::string& id, std::int64_t total = 3) {
    auto st = db::insert_batch_run(core().db, run(id, total));
    ASSERT_TRUE(st) << st.error();
  }

  static db::ItemEventRow event(std::string type, std::string item, std::string run_id, std::string status) {
    db::ItemEventRow e;
    e.type = std::move(type);
    e.item_id = item;
    e.batch_run_id = std::move(run_id);
    e.index = 0;
    e.file_name = item + ".png";
    e.original_path = "/in/" + item + ".png";
    e.status = std::move(status);
    e.progress_text = "…";
    return e;
  }
  // An item in `status`, written as the batch processor would (started, then the status).
  void add_item(const std::string& run_id, const std::string& item, std::int64_t index, const std::string& status) {
    auto e = event("item_started", item, run_id, "started");
    e.index = index;
    auto st = db::upsert_batch_item(core().db, e);
    ASSERT_TRUE(st) << st.error();
    if (status == "started") return;
    const bool final_status = status == "completed" || status == "failed" || status == "cancelled";
    e.type = final_status ? "item_" + status : "item_progress";
    e.status = status;
    st = db::upsert_batch_item(core().db, e);
    ASSERT_TRUE(st) << st.error();
  }

 private:
  TestCore t_;
};

}  // namespace marlix::testing
