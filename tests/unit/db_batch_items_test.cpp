// Batch item rows: the upsert of item events, the billing columns, the page's list and the review status.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <utility>

#include "db/batch_items.hpp"
#include "db_fixture.hpp"
#include "json/writer.hpp"

namespace marlix::testing {
namespace {

// Drives the item functions against a fresh database holding one run "r", then reads the stored
// columns back as text or compares the JSON the rows produce. Rows the writers would not make,
// such as a NULL review status or a blob in a number column, are forced in with raw SQL first. The
// event test works on a single row that carries over from step to step, so its order matters.
// Times cannot be predicted, so stored ones are moved back to this fixed value, and a later write
// shows up as a different one.
constexpr const char* kOld = "2000-01-01 00:00:00";

class DbBatchItems : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // Items refer to their run by foreign key, so the run has to exist before an item can be
    // written.
    add_run("r");
  }
  // Moves every stored time of the item to kOld, so that the next event shows whether it kept a time ("old"),
  // wrote a new one ("now") or cleared it ("NULL").
  void age(const std::string& item) {
    // The CASE keeps NULL as NULL. Without it a time that was cleared would look like an old one
    // that was kept. The id is pasted into the SQL, so it must not contain a quote.
    exec("UPDATE batch_items SET started_at = CASE WHEN started_at IS NULL THEN NULL ELSE '" + std::string(kOld) +
         "' END, completed_at = CASE WHEN completed_at IS NULL THEN NULL ELSE '" + kOld + "' END WHERE id = '" + item +
         "'");
  }
  // Joins twelve fields with '|' into one string. Nullable columns go through COALESCE or a CASE
  // because in SQLite joining a NULL makes the whole string NULL.
  std::string snapshot(const std::string& item) {
    // 'now' means just "not NULL and not kOld"; the clock is not consulted. This is why age() has
    // to run between two events.
    const std::string when = "WHEN '" + std::string(kOld) + "' THEN 'old' ELSE 'now' END";
    return scalar(
        "SELECT status || '|' || COALESCE(review_status, 'NULL') || '|' || COALESCE(input_image_url, 'NULL') || '|' "
        "|| COALESCE(output_path, 'NULL') || '|' || COALESCE(current_result_path, 'NULL') || '|' || "
        "COALESCE(error_message, 'NULL') || '|' || retry_count || '|' || progress_text || '|' || "
        "CASE WHEN started_at IS NULL THEN 'NULL' ELSE CASE started_at " +
        when +
        " END || '|' || "
        "CASE WHEN completed_at IS NULL THEN 'NULL' ELSE CASE completed_at " +
        when +
        " END || '|' || "
        "COALESCE(cloud_task_id, 'NULL') || '|' || COALESCE(credits_cost, 'NULL') FROM batch_items WHERE id = '" +
        item + "'");
  }
};

// Eight events hit the same item in turn, so each expected string also holds what earlier steps
// left behind. Adding, removing or moving a step changes the expectations after it.
TEST_F(DbBatchItems, EventsOfOneItemFollowTheUpsertRules) {
  using E = db::ItemEventRow;
  struct Step {
    const char* what;
    std::function<void(E&)> change;
    const char* expected;  // status|review|input url|output|current|error|retry|progress|started|completed|task|cost
  };
  const std::vector<Step> steps = {
      {"first start", [](E& e) { e.input_image_url = "u1"; },
       "started|unreviewed|u1|NULL|NULL|NULL|0|p|now|NULL|NULL|NULL"},
      {"progress keeps what it lacks",
       [](E& e) {
         // The event carries no input URL, yet u1 stays. The approval, t1 and 1.5 in the expected
         // string do not come from the upsert: the loop writes them right after it, before the
         // snapshot.
         e.type = "item_progress";
         e.status = "uploading";
       },
       "uploading|approved|u1|NULL|NULL|NULL|0|p|old|NULL|t1|1.5"},
      {"completed with an output",
       [](E& e) {
         e.type = "item_completed";
         e.status = "completed";
         // On a completed event the one output path fills both the output and the current result
         // column.
         e.output_path = "/out/a.png";
         e.progress_text = "完成";
       },
       "completed|approved|u1|/out/a.png|/out/a.png|NULL|0|完成|old|now|t1|1.5"},
      {"completed again without an output keeps both paths",
       [](E& e) {
         // Without a path both columns stay, but the end time is written anew and the progress
         // text is replaced by the event's "p".
         e.type = "item_completed";
         e.status = "completed";
       },
       "completed|approved|u1|/out/a.png|/out/a.png|NULL|0|p|old|now|t1|1.5"},
      {"failed keeps the current result",
       [](E& e) {
         e.type = "item_failed";
         e.status = "failed";
         // A failed event may still carry a path. It moves the output column to other.png, while
         // the current result stays on the last completed one, a.png.
         e.output_path = "/out/other.png";
         e.error_message = "boom";
       },
       "failed|approved|u1|/out/other.png|/out/a.png|boom|0|p|old|now|t1|1.5"},
      {"a retry restarts the item and its review",
       [](E& e) {
         // The type is still item_started here. The review falls back to unreviewed, the start
         // time is new, and the end time and the error are cleared; the current result a.png and
         // the billing stay.
         e.status = "retrying";
         e.retry_count = 2;
         e.input_image_url = "u2";
       },
       "retrying|unreviewed|u2|/out/other.png|/out/a.png|NULL|2|p|now|NULL|t1|1.5"},
      {"an ending type with an in-progress status leaves the item open",
       [](E& e) {
         // Together with the next step this shows that the status decides the end time: the same
         // type item_cancelled leaves it NULL with "generating" and sets it with "cancelled". The
         // retry count drops from 2 to 0 because it is taken from the event.
         e.type = "item_cancelled";
         e.status = "generating";
         e.error_message = "x";
       },
       "generating|unreviewed|u2|/out/other.png|/out/a.png|x|0|p|old|NULL|t1|1.5"},
      {"cancelled ends it",
       [](E& e) {
         // The error "x" of the step before goes away, since this event brings none.
         e.type = "item_cancelled";
         e.status = "cancelled";
       },
       "cancelled|unreviewed|u2|/out/other.png|/out/a.png|NULL|0|p|old|now|t1|1.5"},
  };
  for (const auto& step : steps) {
    // Each step starts from a new event, so a field it does not set is really absent and not left
    // over from the step before.
    E e = event("item_started", "a", "r", "started");
    e.progress_text = "p";
    step.change(e);
    const auto st = db::upsert_batch_item(core().db, e);
    ASSERT_TRUE(st) << step.what << ": " << st.error();
    // Matches the step by its label, so the two texts must stay equal. If they differ, the review
    // and billing are not written and this step's own expectation fails.
    if (std::string(step.what) == "progress keeps what it lacks") {
      // The user's review and the billing arrive between the events and must survive them.
      ASSERT_TRUE(db::set_batch_item_review_status(core().db, "a", "approved"));
      ASSERT_TRUE(db::update_batch_item_billing(core().db, "a", std::string("t1"), 1.5));
    }
    // Must come before age(), which would turn each 'now' into 'old'.
    EXPECT_EQ(snapshot("a"), step.expected) << step.what;
    age("a");
  }
  EXPECT_EQ(scalar("SELECT created_at IS NOT NULL FROM batch_items"), "1");
}

TEST_F(DbBatchItems, BillingKeepsWhatItIsNotGiven) {
  add_item("r", "a", 0, "completed");
  // Two absent values are a success that leaves both columns NULL.
  ASSERT_TRUE(db::update_batch_item_billing(core().db, "a", std::nullopt, std::nullopt));
  EXPECT_EQ(scalar("SELECT COALESCE(cloud_task_id, 'NULL') || COALESCE(credits_cost, 'NULL') FROM batch_items"),
            "NULLNULL");
  // The id and the cost arrive in separate calls; the second must not wipe the t1 of the first.
  ASSERT_TRUE(db::update_batch_item_billing(core().db, "a", std::string("t1"), std::nullopt));
  ASSERT_TRUE(db::update_batch_item_billing(core().db, "a", std::nullopt, 0.5));
  EXPECT_EQ(scalar("SELECT cloud_task_id || ' ' || credits_cost FROM batch_items"), "t1 0.5");
  // An unknown item is no error here, unlike for the review status, and no row is made for it.
  EXPECT_TRUE(db::update_batch_item_billing(core().db, "unknown", std::string("t9"), 9.0));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM batch_items WHERE cloud_task_id = 't9'"), "0");
}

TEST_F(DbBatchItems, TheListIsOrderedByIndexAndLeavesOutUnreadableRows) {
  // Added out of index order, so sorting by insertion or by id would not give the expected result.
  add_item("r", "c", 2, "completed");
  add_item("r", "a", 0, "started");
  add_item("r", "b", 1, "failed");
  add_item("r", "d", 3, "completed");
  // Fixed times make the JSON below exact. The cost is set as the whole number 3 and must be
  // written as 3.0.
  exec(
      "UPDATE batch_items SET credits_cost = 3, created_at = '2024-05-06 07:08:09', started_at = NULL, "
      "completed_at = NULL WHERE id = 'c'");
  exec("UPDATE batch_items SET review_status = NULL WHERE id = 'b'");
  // SQLite does not convert a blob for a number column, so the count cannot be read as an integer
  // and the row drops out.
  exec("UPDATE batch_items SET retry_count = x'00' WHERE id = 'd'");
  auto items = db::list_batch_items(core().db, "r");
  ASSERT_TRUE(items);
  // Of indexes 0 to 3, b (1) and d (3) are left out, which makes c the second entry.
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].id, "a");
  std::string written;
  db::append_json(written, (*items)[1]);
  EXPECT_EQ(written, R"({"batchRunId":"r","completedAt":null,"createdAt":"2024-05-06 07:08:09","creditsCost":3.0,)"
                     R"("currentResultPath":null,"errorMessage":null,"fileName":"c.png","id":"c","index":2,)"
                     R"("inputImageUrl":null,"originalPath":"/in/c.png","outputPath":null,"progressText":"…",)"
                     R"("retryCount":0,"reviewStatus":"unreviewed","startedAt":null,"status":"completed"})");
  auto none = db::list_batch_items(core().db, "no-such-run");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// A list of megabytes is written in pieces, each text straight from the statement: its text is the owned rows'
// form, row by row, in every stretch of it.
TEST_F(DbBatchItems, ALongListIsTheTextOfItsRowsInEveryStretch) {
  // Makes 3000 rows in one statement, with moduli that mix NULLs and values. Row 35 has a URL (35
  // % 3 = 2), no current result (35 % 5 = 0), an error ending in 35 x's (35 % 7 = 0), no cost
  // because it is odd, and an end second of 05. The quotes in the paths and the line break in the
  // progress text need JSON escaping.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 2999) "
      "INSERT INTO batch_items (id, batch_run_id, item_index, file_name, original_path, input_image_url, "
      "output_path, current_result_path, status, review_status, progress_text, error_message, retry_count, "
      "credits_cost, created_at, started_at, completed_at) SELECT 'item-' || i, 'r', i, '照片_' || i || '.jpg', "
      "'/in/照片/\"' || i || '\".jpg', CASE WHEN i % 3 = 0 THEN NULL ELSE 'https://img.example/' || i END, "
      "'/out/' || i || '.png', CASE WHEN i % 5 = 0 THEN NULL ELSE '/out/' || i || '.png' END, 'completed', "
      "'unreviewed', '完成' || char(10) || i, CASE WHEN i % 7 = 0 THEN '失败：' || printf('%.*c', i % 900, 'x') END, "
      "i % 4, CASE WHEN i % 2 = 0 THEN i / 8.0 END, '2024-01-01 00:00:00', NULL, "
      "CASE WHEN i % 10 = 0 THEN NULL ELSE '2024-01-01 00:00:0' || (i % 10) END FROM n");
  // Rows the list leaves out, among the others.
  exec("UPDATE batch_items SET review_status = NULL WHERE item_index = 1500");
  // The last row is left out too, so no comma may be left before the closing bracket.
  exec("UPDATE batch_items SET retry_count = x'00' WHERE item_index = 2999");
  auto rows = db::list_batch_items(core().db, "r");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2998u);
  // Builds the expected text from positions in rows, where the omitted rows take no place. An end
  // past the last row is cut to the row count.
  const auto owned = [&](std::size_t from, std::size_t to) {
    std::string out = "[";
    for (std::size_t i = from; i < std::min(to, rows->size()); ++i) {
      if (i > from) out += ',';
      db::append_json(out, (*rows)[i]);
    }
    return out + "]";
  };

  auto whole = db::batch_items_json(core().db, "r");
  ASSERT_TRUE(whole) << whole.error();
  // Makes sure the text really spans several pieces; with one piece the borders between them would
  // go untested.
  EXPECT_GT(whole->pieces().size(), 1u);
  EXPECT_EQ(whole->text(), owned(0, rows->size()));
  for (const auto& [offset, limit] : {std::pair<std::int64_t, std::int64_t>{0, 2000}, {2000, 2000}, {1499, 2}}) {
    auto stretch = db::batch_items_json(core().db, "r", {offset, limit});
    ASSERT_TRUE(stretch) << stretch.error();
    // The rows the list leaves out still take their places in the order the offset counts.
    const std::size_t from = static_cast<std::size_t>(offset) - (offset > 1500 ? 1 : 0);
    // For {1499, 2} the end is 1501 - 1 = 1500, so just position 1499 is expected, as index 1500
    // is omitted. For {2000, 2000} the range is 1999 to 3999, cut to 2998.
    const std::size_t to = static_cast<std::size_t>(offset + limit) - (offset + limit > 1500 ? 1 : 0);
    EXPECT_EQ(stretch->text(), owned(from, to)) << offset;
  }
}

TEST_F(DbBatchItems, ReviewStatusAcceptsExactlyThreeValuesForAKnownItem) {
  add_item("r", "a", 0, "completed");
  // "approved" comes twice because setting the value an item already has must also succeed.
  for (const char* accepted : {"approved", "approved", "rejected", "unreviewed"}) {
    const auto st = db::set_batch_item_review_status(core().db, "a", accepted);
    EXPECT_TRUE(st) << accepted << ": " << st.error();
    EXPECT_EQ(scalar("SELECT review_status FROM batch_items"), accepted);
  }
  // Gives the refused values below something to leave unchanged; the last read of the column
  // checks it.
  ASSERT_TRUE(db::set_batch_item_review_status(core().db, "a", "rejected"));
  // Values are compared exactly: other case, surrounding spaces and the empty string are refused.
  for (const char* refused : {"Approved", " approved", "approved ", "", "confirmed"}) {
    const auto st = db::set_batch_item_review_status(core().db, "a", refused);
    ASSERT_FALSE(st) << refused;
    EXPECT_EQ(st.error(), "不支持的审片状态") << refused;
  }
  EXPECT_EQ(db::set_batch_item_review_status(core().db, "b", "approved").error(), "没有找到对应的澜影条目");
  EXPECT_EQ(scalar("SELECT review_status FROM batch_items"), "rejected");
  // The value is checked before the database is touched.
  TestCore uninitialised;
  EXPECT_EQ(db::set_batch_item_review_status(uninitialised.core.db, "a", "nope").error(), "不支持的审片状态");
}

}  // namespace
}  // namespace marlix::testing
