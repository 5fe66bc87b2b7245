// The local store's commands as the page calls them, through the browser host, on the database the host created
// at start. Rows the batch processor would write are written here through the store's own functions on the same
// file.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <regex>

#include "browser_host.hpp"
#include "db/batch_items.hpp"
#include "db/batch_runs.hpp"
#include "db/connection.hpp"
#include "db/legacy_tasks.hpp"
#include "test_core.hpp"

namespace marlix::testing {
namespace {

namespace fs = std::filesystem;

// A core of the test process that writes into the host's database file.
class Writer {
 public:
  // Build this after the host, whose start creates the database these rows go into. The host is
  // only read for its data folder.
  explicit Writer(const BrowserHost& host) : runtime_(1, 1), core_(settings(host), runtime_, recorder_) {
    // Points this core's store at the host's own file, so rows written through the store's
    // functions are the ones the host's commands read back.
    core_.db.database_path.record(host.data_dir() / "marlix.db");
  }
  Core& core() { return core_; }

  // The fields set here come back in the `get_batch_runs` reply, so changing one means changing
  // the expected JSON too. A failed ASSERT leaves only this helper; the calling test runs on with
  // the failure recorded.
  void run(const std::string& id, std::int64_t total) {
    db::NewBatchRun r;
    r.id = id;
    r.input_dir = "/in";
    r.output_dir = "/out";
    r.prompt = "换成白底";
    r.backend = "xais";
    r.model = "m1";
    r.aspect_ratio = "3:4";
    r.concurrency = 3;
    r.persistent_mode = true;
    r.total_count = total;
    auto st = db::insert_batch_run(core_.db, r);
    ASSERT_TRUE(st) << st.error();
  }
  // Writes through an upsert, so a second call with the same id moves the existing item on instead
  // of adding another: "a" goes from started to completed this way. `output` stays unset unless
  // the caller passes a path.
  void item(const std::string& run_id, const std::string& id, std::int64_t index, const std::string& type,
            const std::string& status, std::optional<std::string> output = std::nullopt) {
    db::ItemEventRow e;
    e.type = type;
    e.item_id = id;
    e.batch_run_id = run_id;
    e.index = index;
    // File name and original path are derived from the id: "a" gives a.jpg and /in/a.jpg, which
    // the expected replies spell out.
    e.file_name = id + ".jpg";
    e.original_path = "/in/" + id + ".jpg";
    e.output_path = std::move(output);
    e.status = status;
    e.progress_text = "进度";
    auto st = db::upsert_batch_item(core_.db, e);
    ASSERT_TRUE(st) << st.error();
  }
  // Runs raw SQL for what the store's functions set by themselves, chiefly timestamps, which must
  // be fixed before a reply can be compared as exact text. Each call opens its own connection,
  // held only until the call returns.
  void sql(const char* text) {
    auto c = db::open_database(core_.db);
    ASSERT_TRUE(c) << c.error();
    auto st = c->execute(text);
    ASSERT_TRUE(st) << st.error();
  }

 private:
  // Static because it runs in the constructor's initializer list, before `core_` exists.
  static CoreSettings settings(const BrowserHost& host) {
    CoreSettings s;
    s.dirs.data = host.data_dir();
    return s;
  }
  // Declaration order matters: `core_` is constructed with `runtime_` and `recorder_`, so both
  // must come before it, and they are then destroyed after it.
  runtime::Runtime runtime_;
  RecordingHost recorder_;
  Core core_;
};

// Expects the command to fail and returns its error text. It uses EXPECT because ASSERT needs a
// void function, so an unexpected success is reported with its arguments and the test goes on.
std::string error_of(BrowserHost& host, const std::string& command, const std::string& args) {
  const auto r = host.call(command, args);
  EXPECT_FALSE(r.ok) << command << " " << args << " answered " << r.value_json;
  return r.error;
}

// The counterpart for success: returns the reply as raw JSON text, so a string value keeps its
// quotes and a command without a result reads as null.
std::string value_of(BrowserHost& host, const std::string& command, const std::string& args = "{}") {
  const auto r = host.call(command, args);
  EXPECT_TRUE(r.ok) << command << " " << args << " failed: " << r.error;
  return r.value_json;
}

TEST(DbCommands, StartUpCreatesTheDatabaseAndConfigurationRoundTrips) {
  BrowserHost host;
  EXPECT_TRUE(fs::is_regular_file(host.data_dir() / "marlix.db"));
  // A key that was never saved reads as an empty string, not as an error or null.
  EXPECT_EQ(value_of(host, "get_config", R"({"key":"theme"})"), R"("")");
  // The spaces around the value are deliberate: reading it back shows that nothing trims it.
  EXPECT_EQ(value_of(host, "save_config", R"({"key":"theme","value":" 深色 "})"), "null");
  EXPECT_EQ(value_of(host, "get_config", R"({"key":"theme"})"), R"(" 深色 ")");

  // Argument errors name the key, and nothing is stored.
  EXPECT_EQ(error_of(host, "get_config", "{}"),
            "invalid args `key` for command `get_config`: command get_config missing required key key");
  EXPECT_EQ(error_of(host, "save_config", R"({"key":"theme"})"),
            "invalid args `value` for command `save_config`: command save_config missing required key value");
  EXPECT_EQ(error_of(host, "save_config", R"({"key":"theme","value":null})"),
            "invalid args `value` for command `save_config`: invalid type: null, expected a string");
  EXPECT_EQ(error_of(host, "save_config", R"({"key":"theme","value":3})"),
            "invalid args `value` for command `save_config`: invalid type: integer `3`, expected a string");
  // The refused saves above all used the same key, so the old value still being there shows that
  // none of them wrote.
  EXPECT_EQ(value_of(host, "get_config", R"({"key":"theme"})"), R"(" 深色 ")");
}

TEST(DbCommands, RunsItemsReviewAndDeletionAsThePageSeesThem) {
  BrowserHost host;
  Writer w(host);
  w.run("vorel-1", 2);
  // "b" is written before "a" although its index is higher, so the item list below can only match
  // if it is ordered by index.
  w.item("vorel-1", "b", 1, "item_started", "started");
  w.item("vorel-1", "a", 0, "item_started", "started");
  w.item("vorel-1", "a", 0, "item_completed", "completed", "/out/a.png");
  // Only "a" is billed. The run's creditsCost of 1.0 is therefore the cost of that one item, while
  // "b" keeps a null cost.
  ASSERT_TRUE(db::update_batch_item_billing(w.core().db, "a", std::string("task-a"), 1.0));
  // The counts are passed in, 1 succeeded and 0 failed, and the run reads as completed although
  // "b" is still started.
  ASSERT_TRUE(db::finish_batch_run(w.core().db, "vorel-1", 1, 0, "completed"));
  // The CASE has no ELSE, so completed_at becomes NULL for "b", matching its null completedAt in
  // the expected list.
  w.sql(
      "UPDATE batch_items SET created_at = '2024-03-04 05:06:07', started_at = '2024-03-04 05:06:07', "
      "completed_at = CASE WHEN id = 'a' THEN '2024-03-04 05:06:08' END");
  w.sql("UPDATE batch_runs SET created_at = '2024-03-04 05:06:00', completed_at = '2024-03-04 05:06:09'");

  // The comparison is on the exact text, so it also pins the alphabetical key order and that unset
  // fields are sent as null rather than left out.
  EXPECT_EQ(value_of(host, "get_batch_runs"),
            R"([{"aspectRatio":"3:4","backend":"xais","completedAt":"2024-03-04 05:06:09","concurrency":3,)"
            R"("createdAt":"2024-03-04 05:06:00","creditsCost":1.0,"failedCount":0,"id":"vorel-1",)"
            R"("imageSize":null,"inputDir":"/in","model":"m1","officialSpecialId":null,"officialSpecialName":null,)"
            R"("outputDir":"/out","persistentMode":true,"prompt":"换成白底","reworkedCount":0,"status":"completed",)"
            R"("succeededCount":1,"totalCount":2}])");
  EXPECT_EQ(value_of(host, "get_batch_runs", R"({"limit":null})"), value_of(host, "get_batch_runs"));
  // A limit of 0 here gives the same list as no limit, unlike `get_batch_items`, where 0 gives an
  // empty one.
  EXPECT_EQ(value_of(host, "get_batch_runs", R"({"limit":0})"), value_of(host, "get_batch_runs"));
  // A fractional limit is refused, not rounded.
  EXPECT_EQ(error_of(host, "get_batch_runs", R"({"limit":80.5})"),
            "invalid args `limit` for command `get_batch_runs`: invalid type: floating point `80.5`, expected i64");
  EXPECT_EQ(error_of(host, "get_batch_runs", R"({"limit":"5"})"),
            R"(invalid args `limit` for command `get_batch_runs`: invalid type: string "5", expected i64)");

  const std::string items = value_of(host, "get_batch_items", R"({"batchRunId":"vorel-1"})");
  // "a" was given only an output path, yet currentResultPath shows the same path; "b" has no
  // output and both are null.
  EXPECT_EQ(items,
            R"([{"batchRunId":"vorel-1","completedAt":"2024-03-04 05:06:08","createdAt":"2024-03-04 05:06:07",)"
            R"("creditsCost":1.0,"currentResultPath":"/out/a.png","errorMessage":null,"fileName":"a.jpg","id":"a",)"
            R"("index":0,"inputImageUrl":null,"originalPath":"/in/a.jpg","outputPath":"/out/a.png",)"
            R"("progressText":"进度","retryCount":0,"reviewStatus":"unreviewed","startedAt":"2024-03-04 05:06:07",)"
            R"("status":"completed"},)"
            R"({"batchRunId":"vorel-1","completedAt":null,"createdAt":"2024-03-04 05:06:07","creditsCost":null,)"
            R"("currentResultPath":null,"errorMessage":null,"fileName":"b.jpg","id":"b","index":1,)"
            R"("inputImageUrl":null,"originalPath":"/in/b.jpg","outputPath":null,"progressText":"进度",)"
            R"("retryCount":0,"reviewStatus":"unreviewed","startedAt":"2024-03-04 05:06:07","status":"started"}])");
  // An unknown run gives an empty list, not an error.
  EXPECT_EQ(value_of(host, "get_batch_items", R"({"batchRunId":"no-such-run"})"), "[]");

  EXPECT_EQ(value_of(host, "set_batch_item_review_status", R"({"itemId":"a","reviewStatus":"approved"})"), "null");
  struct Refused {
    const char* args;
    const char* error;
  };
  // The status must match exactly: a capital letter or a trailing space is enough to refuse it.
  // The unknown item is paired with a valid status, so its error can only come from the lookup.
  for (const auto& c : {
           Refused{R"({"itemId":"a","reviewStatus":"Rejected"})", "不支持的审片状态"},
           Refused{R"({"itemId":"a","reviewStatus":"rejected "})", "不支持的审片状态"},
           Refused{R"({"itemId":"zzz","reviewStatus":"rejected"})", "没有找到对应的澜影条目"},
           Refused{R"({"itemId":7,"reviewStatus":"rejected"})",
                   "invalid args `itemId` for command `set_batch_item_review_status`: invalid type: integer `7`, "
                   "expected a string"},
           Refused{R"({"itemId":"a"})",
                   "invalid args `reviewStatus` for command `set_batch_item_review_status`: command "
                   "set_batch_item_review_status missing required key reviewStatus"},
       }) {
    EXPECT_EQ(error_of(host, "set_batch_item_review_status", c.args), c.error) << c.args;
  }
  // The approval made before the refused calls is still in place, so none of them changed the
  // item.
  EXPECT_NE(value_of(host, "get_batch_items", R"({"batchRunId":"vorel-1"})").find(R"("reviewStatus":"approved")"),
            std::string::npos);

  EXPECT_EQ(error_of(host, "delete_batch_run", R"({"id":"vorel-2"})"), "没有找到对应的最近批次");
  EXPECT_EQ(error_of(host, "delete_batch_run", R"({"id":null})"),
            "invalid args `id` for command `delete_batch_run`: invalid type: null, expected a string");
  // The reply still starts with an object, so the two refused deletions left the run alone.
  EXPECT_EQ(value_of(host, "get_batch_runs").substr(0, 2), "[{");
  EXPECT_EQ(value_of(host, "delete_batch_run", R"({"id":"vorel-1"})"), "null");
  EXPECT_EQ(value_of(host, "get_batch_runs"), "[]");
  // Deleting the run takes its items with it.
  EXPECT_EQ(value_of(host, "get_batch_items", R"({"batchRunId":"vorel-1"})"), "[]");
}

// The ids of a `get_batch_items` reply, in its order.
std::string ids_of(const std::string& items) {
  // The quote in front of id keeps the pattern from matching inside "batchRunId". Static, so the
  // expression is compiled once.
  static const std::regex id(R"re("id":"([^"]*)")re");
  std::string out;
  for (auto it = std::sregex_iterator(items.begin(), items.end(), id); it != std::sregex_iterator(); ++it) {
    out += (*it)[1].str();
  }
  return out;
}

TEST(DbCommands, AnItemListReadInStretchesJoinsUpToTheWholeList) {
  BrowserHost host;
  Writer w(host);
  w.run("vorel-1", 5);
  // Inserted out of order, with two items on one index: the list orders them by index, then as they were written.
  for (const auto& [id, index] : {std::pair{"c", 2}, {"a", 0}, {"d", 1}, {"b", 1}, {"e", 3}}) {
    w.item("vorel-1", id, index, "item_started", "started");
  }
  const std::string whole = value_of(host, "get_batch_items", R"({"batchRunId":"vorel-1"})");
  // Indexes run a0, d1, b1, c2, e3. "d" and "b" share index 1 and "d" was written first, which
  // gives adbce.
  ASSERT_EQ(ids_of(whole), "adbce");

  struct Case {
    const char* range;
    const char* ids;
  };
  // Offsets count places in the ordered list, not item indexes: offset 2 with limit 2 skips "a"
  // and "d" and gives "bc", although "b" has index 1. An offset equal to the length gives an empty
  // list.
  for (const auto& c : {Case{R"("offset":null,"limit":null)", "adbce"}, Case{R"("offset":1,"limit":2)", "db"},
                        Case{R"("offset":2,"limit":2)", "bc"}, Case{R"("offset":4)", "e"}, Case{R"("limit":3)", "adb"},
                        Case{R"("offset":5)", ""}, Case{R"("offset":0,"limit":0)", ""}}) {
    const std::string args = std::string(R"({"batchRunId":"vorel-1",)") + c.range + "}";
    EXPECT_EQ(ids_of(value_of(host, "get_batch_items", args)), c.ids) << args;
  }

  std::string joined;
  // Offsets 0, 2 and 4 give "ad", "bc" and "e"; the last stretch is shorter than its limit.
  for (int offset = 0; offset < 6; offset += 2) {
    const std::string part = value_of(
        host, "get_batch_items", R"({"batchRunId":"vorel-1","offset":)" + std::to_string(offset) + R"(,"limit":2})");
    // Drops the brackets of each part and puts a comma after the first two only, so the joined
    // text can equal the whole list byte for byte.
    joined += part.substr(1, part.size() - 2) + (offset < 4 ? "," : "");
  }
  EXPECT_EQ("[" + joined + "]", whole);

  EXPECT_EQ(error_of(host, "get_batch_items", R"({"batchRunId":"vorel-1","offset":-1})"), "条目起点不能为负数");
  EXPECT_EQ(error_of(host, "get_batch_items", R"({"batchRunId":"vorel-1","limit":-1})"), "条目数量不能为负数");
  EXPECT_EQ(error_of(host, "get_batch_items", R"({"batchRunId":"vorel-1","offset":"1"})"),
            R"(invalid args `offset` for command `get_batch_items`: invalid type: string "1", expected i64)");
}

TEST(DbCommands, RecoveryAndHistoryAnswerMapsWithSortedKeys) {
  BrowserHost host;
  Writer w(host);
  w.run("vorel-1", 2);
  w.item("vorel-1", "a", 0, "item_started", "started");
  w.item("vorel-1", "b", 1, "item_started", "started");
  // Moves "b" on to generating, so recovery is tried on two different unfinished statuses.
  w.item("vorel-1", "b", 1, "item_progress", "generating");
  // Billing only "b" shows both forms in the recovery reply: a cloud task id with its cost, and
  // nulls for "a".
  ASSERT_TRUE(db::update_batch_item_billing(w.core().db, "b", std::string("task-b"), 0.5));
  // This row feeds `get_history` at the end. Its parameters are stored as text, so they come back
  // as an escaped string and not as a nested object.
  ASSERT_TRUE(db::insert_task(w.core().db, "a", "/in/a.jpg", "换成白底", "{\"model\":\"m1\"}"));
  w.sql("UPDATE tasks SET created_at = '2024-03-04 05:06:07'");

  // Kept in a variable because the call changes what it reads: it marks the items as failed, so a
  // second call finds nothing to recover.
  const std::string recovered = value_of(host, "recover_interrupted_batch_items");
  const std::string a = R"({"batchRunId":"vorel-1","cloudTaskId":null,"creditsCost":null,"fileName":"a.jpg","id":"a"})";
  const std::string b =
      R"({"batchRunId":"vorel-1","cloudTaskId":"task-b","creditsCost":0.5,"fileName":"b.jpg","id":"b"})";
  // Either order of the two items is accepted; only the key order within each is fixed.
  EXPECT_TRUE(recovered == "[" + a + "," + b + "]" || recovered == "[" + b + "," + a + "]") << recovered;
  EXPECT_EQ(value_of(host, "recover_interrupted_batch_items"), "[]");
  const std::string runs = value_of(host, "get_batch_runs");
  EXPECT_NE(runs.find(R"("failedCount":2,)"), std::string::npos) << runs;
  EXPECT_NE(runs.find(R"("status":"failed")"), std::string::npos) << runs;
  // Relies on the sorted keys: errorMessage stands directly before fileName, so one search ties
  // the message to item "b".
  EXPECT_NE(value_of(host, "get_batch_items", R"({"batchRunId":"vorel-1"})")
                .find(R"("errorMessage":"应用重启导致任务中断","fileName":"b.jpg")"),
            std::string::npos);

  EXPECT_EQ(value_of(host, "get_history"),
            R"([{"created_at":"2024-03-04 05:06:07","id":"a","local_path":"","original_image":"/in/a.jpg",)"
            R"("parameters":"{\"model\":\"m1\"}","prompt":"换成白底","remote_url":"","status":"queued"}])");
}

TEST(DbCommands, AHostWhoseDatabaseCannotBeOpenedEndsAtStart) {
  TempDir home;
  // The data folder's place is taken by a file, so neither the folder nor the database can be made.
  write_text_file(home.path() / "data" / MARLIX_APP_IDENTIFIER, "not a folder");
  // The host is started directly as a process because it has to fail at start, and the test needs
  // its exit status and error output.
  ChildProcess process(MARLIX_BROWSER_HOST_PATH, {},
                       {{"HOME", home.path().string()},
                        {"XDG_DATA_HOME", (home.path() / "data").string()},
                        {"XDG_CACHE_HOME", (home.path() / "cache").string()},
                        {"MARLIX_HOST_PORT", "0"},
                        {"MARLIX_HOST_TOKEN", "t"},
                        {"MARLIX_PLUGIN_PORT", "0"}});
  EXPECT_EQ(process.read_line(), std::nullopt);  // it never starts listening
  // The wait is bounded, so a host that hangs fails the test instead of blocking it.
  const auto status = process.wait(std::chrono::seconds(10));
  ASSERT_TRUE(status.has_value());
  // WEXITSTATUS means something only after a normal exit, so this also tells a clean exit with
  // code 1 from an end by a signal.
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  // Compares the entire error output, so any additional line fails the test too.
  EXPECT_EQ(process.drain_stderr(), "Failed to init DB: unable to open database file\n");
}

}  // namespace
}  // namespace marlix::testing
