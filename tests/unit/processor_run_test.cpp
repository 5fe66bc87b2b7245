// Batch runs with scripted item stages: what each item reports and writes, re-runs of chosen items, stops while
// items wait, a concurrency of 0, an item that throws, and two runs at once. Every run must answer.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "db/batch_runs.hpp"
#include "db/legacy_tasks.hpp"
#include "image_fixtures.hpp"
#include "json_keys.hpp"
#include "processor_fixture.hpp"
#include "sim.hpp"

namespace marlix::testing {
namespace {

namespace fs = std::filesystem;
using processor::ItemCancelled;
using processor::ItemFailed;

// item id -> types of its events, in order
std::map<std::string, std::vector<std::string>> event_types(const std::vector<json::Value>& events) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& e : events) out[e["fileName"].get<std::string>()].push_back(e["type"].get<std::string>());
  return out;
}

TEST_F(ProcessorTest, EachItemReportsItsStartAndItsEndAfterWritingItsRow) {
  for (const char* n : {"a.png", "b.png", "c.png"}) image(n);
  stages.script("b.png", {ItemFailed{"网络连接不稳定，请稍后重试", 1}});
  stages.script("c.png", {ItemCancelled{0}});
  json::Value cfg = config();
  cfg["official_special_name"] = "精修";
  const auto r = run(cfg);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), R"({"failed":1,"succeeded":1})");

  const auto items = events("batch-item-event");
  ASSERT_EQ(items.size(), 6u);
  const std::vector<std::string> expected_keys = {
      "batchRunId", "errorMessage", "fileName",   "index",  "inputImageUrl", "itemId", "originalPath",
      "outputPath", "progressText", "retryCount", "status", "total",         "type"};
  for (const auto& e : items) EXPECT_EQ(keys_of(e), expected_keys) << e.dump();
  EXPECT_EQ(event_types(items),
            (std::map<std::string, std::vector<std::string>>{{"a.png", {"item_started", "item_completed"}},
                                                             {"b.png", {"item_started", "item_failed"}},
                                                             {"c.png", {"item_started", "item_cancelled"}}}));
  const std::string run_id = items[0]["batchRunId"];
  EXPECT_TRUE(run_id.starts_with("vorel-"));
  // Items run side by side, so another item's start may come first.
  const auto a_started = std::find_if(items.begin(), items.end(), [](const json::Value& e) {
    return e["fileName"] == "a.png" && e["type"] == "item_started";
  });
  ASSERT_NE(a_started, items.end());
  const json::Value& started = *a_started;
  EXPECT_EQ(started["status"], "started");
  EXPECT_EQ(started["progressText"], "正在准备图片");
  EXPECT_EQ(started["index"], 0);
  EXPECT_EQ(started["total"], 3);
  EXPECT_TRUE(started["outputPath"].is_null() && started["errorMessage"].is_null() &&
              started["inputImageUrl"].is_null());
  EXPECT_TRUE(started["itemId"].get<std::string>().starts_with("a.png-"));
  for (const auto& e : items) {
    if (e["type"] == "item_failed") {
      EXPECT_EQ(e["errorMessage"], "网络连接不稳定，请稍后重试");
      EXPECT_EQ(e["progressText"], "处理失败");
      EXPECT_EQ(e["retryCount"], 1);
    }
    if (e["type"] == "item_cancelled") {
      EXPECT_EQ(e["progressText"], "已停止");
    }
    if (e["type"] == "item_completed") {
      EXPECT_EQ(e["outputPath"], (out / "a.png").string());
    }
  }

  EXPECT_EQ(column("SELECT status || ' ' || succeeded_count || ' ' || failed_count || ' ' || total_count || ' ' || "
                   "(completed_at IS NOT NULL) FROM batch_runs"),
            std::vector<std::string>{"completed 1 1 3 1"});
  EXPECT_EQ(
      column("SELECT file_name || ' ' || status || ' ' || COALESCE(current_result_path, '-') FROM batch_items "
             "ORDER BY item_index"),
      (std::vector<std::string>{"a.png completed " + (out / "a.png").string(), "b.png failed -", "c.png cancelled -"}));
  EXPECT_EQ(column("SELECT prompt || ' ' || parameters || ' ' || status FROM tasks"),
            std::vector<std::string>(3, "官方特调：精修 gpt-image-2 queued"));
  const auto lines = events("sidecar-log");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().dump(), R"({"message":"批处理完成: 成功 1, 失败 1","type":"info"})");
  ASSERT_EQ(diagnostics.named("run_finished").size(), 1u);
  EXPECT_EQ(diagnostics.named("run_finished")[0].details.dump(), R"({"failed":1,"succeeded":1})");
  EXPECT_FALSE(core().db.running_batch_runs.contains(run_id)) << "left after the final totals";
}

// A re-run of chosen items keeps the run's row and recounts it from its items; the items keep their identity,
// their page numbering and their retry count.
TEST_F(ProcessorTest, AReRunOfChosenItemsKeepsTheirIdentityAndRecountsTheRun) {
  image("a.png");
  db::NewBatchRun existing;
  existing.id = "vorel-42";
  existing.input_dir = in.string();
  existing.output_dir = out.string();
  existing.backend = "xais";
  existing.total_count = 40;
  ASSERT_TRUE(db::insert_batch_run(core().db, existing));
  processor::BatchItemEvent old;
  old.type = "item_completed";
  old.batch_run_id = "vorel-42";
  old.item_id = "old-1";
  old.original_path = in / "old.png";
  old.status = "completed";
  old.progress_text = "已完成";
  run_awaitable(t.runtime, processor::record_item_event(core(), diagnostics, old));

  json::Value cfg = config();
  cfg["batch_run_id"] = " vorel-42 ";
  cfg["input_items"] = json::Value::array({json::Value{{"path", (in / "a.png").string()},
                                                       {"item_id", "a.png-1"},
                                                       {"item_index", 7},
                                                       {"total_count", 40},
                                                       {"retry_count", 2}}});
  const auto r = run(cfg);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), R"({"failed":0,"succeeded":1})");
  const auto items = events("batch-item-event");
  ASSERT_EQ(items.size(), 3u);  // the old item's, then this run's two
  EXPECT_EQ(items[1]["itemId"], "a.png-1");
  EXPECT_EQ(items[1]["status"], "retrying");
  EXPECT_EQ(items[1]["progressText"], "正在重试");
  EXPECT_EQ(items[1]["retryCount"], 2);
  EXPECT_EQ(items[1]["index"], 7);
  EXPECT_EQ(items[1]["total"], 40);
  EXPECT_EQ(column("SELECT status || ' ' || succeeded_count || ' ' || total_count FROM batch_runs"),
            std::vector<std::string>{"completed 2 40"})
      << "the counts come from the run's items, the row itself stays";
}

// A re-run of chosen items of a run deleted meanwhile writes the run's row anew, so its items keep their rows.
TEST_F(ProcessorTest, AReRunOfADeletedRunWritesItsRowAgain) {
  image("a.png");
  json::Value cfg = config();
  cfg["batch_run_id"] = "vorel-7";
  cfg["input_items"] = json::Value::array({json::Value{{"path", (in / "a.png").string()}, {"item_id", "a.png-1"}}});
  const auto r = run(cfg);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), R"({"failed":0,"succeeded":1})");
  EXPECT_EQ(column("SELECT id || ' ' || status || ' ' || succeeded_count || ' ' || total_count FROM batch_runs"),
            std::vector<std::string>{"vorel-7 completed 1 1"});
  EXPECT_EQ(column("SELECT id || ' ' || status FROM batch_items"), std::vector<std::string>{"a.png-1 completed"});
  EXPECT_TRUE(diagnostics.named("batch_item_persist_failed").empty());
}

// A stop while inputs wait for their turn: the running items finish, the waiting ones never start (no row, no
// event, no count), the log says once that the user stopped the run, and the run ends "cancelled".
TEST_F(ProcessorTest, AStopWhileInputsWaitEndsThemQuietly) {
  for (const char* n : {"a.png", "b.png", "c.png", "d.png"}) image(n);
  stages.script("a.png", {.hold = true});
  json::Value cfg = config();
  cfg["concurrency"] = 1;
  std::thread stopper([&] {
    ASSERT_TRUE(stages.wait_entered("a.png"));
    core().run_control.request_stop();
    stages.release("a.png");
  });
  const auto r = run(cfg);
  stopper.join();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), R"({"failed":0,"succeeded":1})");
  EXPECT_EQ(stages.entered_order(), std::vector<std::string>{"a.png"});
  EXPECT_EQ(event_types(events("batch-item-event")),
            (std::map<std::string, std::vector<std::string>>{{"a.png", {"item_started", "item_completed"}}}));
  EXPECT_EQ(column("SELECT file_name FROM batch_items"), std::vector<std::string>{"a.png"});
  EXPECT_EQ(column("SELECT status || ' ' || succeeded_count || ' ' || failed_count FROM batch_runs"),
            std::vector<std::string>{"cancelled 1 0"});
  int stop_lines = 0;
  for (const auto& line : events("sidecar-log")) stop_lines += line["message"] == "用户请求停止处理" ? 1 : 0;
  EXPECT_EQ(stop_lines, 1);
}

// Items that wait at the start gate end as soon as a stop is asked for, without a start: the run answers at
// once, not after the gate's turn comes.
TEST_F(ProcessorTest, AStopWhileItemsWaitAtTheGateEndsThemQuietly) {
  for (const char* n : {"a.png", "b.png", "c.png"}) image(n);
  // Another run's start an hour ahead holds the gate.
  ASSERT_FALSE(core().start_gate.try_take(StartGate::Clock::now() + std::chrono::hours(1)));
  std::thread stopper([&] {
    // The run's row exists once its items are on their way to the gate.
    while (column("SELECT id FROM batch_runs").empty()) std::this_thread::yield();
    core().run_control.request_stop();
  });
  const auto r = run(config());
  stopper.join();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), R"({"failed":0,"succeeded":0})");
  EXPECT_TRUE(stages.entered_order().empty());
  EXPECT_TRUE(events("batch-item-event").empty());
  EXPECT_TRUE(column("SELECT id FROM batch_items").empty());
  EXPECT_EQ(column("SELECT status FROM batch_runs"), std::vector<std::string>{"cancelled"});
}

TEST_F(ProcessorTest, ConcurrencyZeroRunsOneItemAtATime) {
  for (const char* n : {"a.png", "b.png"}) image(n);
  json::Value cfg = config();
  cfg["concurrency"] = 0;
  const auto r = run(cfg);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), R"({"failed":0,"succeeded":2})");
  EXPECT_EQ(stages.max_parallel(), 1);
  EXPECT_EQ(column("SELECT concurrency FROM batch_runs"), std::vector<std::string>{"0"}) << "stored as given";
}

// An item whose stage throws ends alone: it counts in neither number, its permit goes to the next item, its
// billed share leaves the running cost, and its row keeps its last status.
TEST_F(ProcessorTest, AnItemThatThrowsEndsAloneAndTheRunAnswers) {
  for (const char* n : {"a.png", "b.png", "c.png"}) image(n);
  stages.script("b.png", {.throws = true, .reserve_credits = 1.5});
  json::Value cfg = config();
  cfg["concurrency"] = 1;
  const auto r = run(cfg);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), R"({"failed":0,"succeeded":2})");
  EXPECT_EQ(stages.entered_order(), (std::vector<std::string>{"a.png", "b.png", "c.png"}));
  EXPECT_EQ(core().run_control.in_flight_thousandths(), 0);
  EXPECT_EQ(column("SELECT file_name || ' ' || status FROM batch_items ORDER BY item_index"),
            (std::vector<std::string>{"a.png completed", "b.png started", "c.png completed"}));
}

// Two runs at once share the gate and the flags but keep their own permits, counters and rows.
TEST_F(ProcessorTest, TwoRunsAtOnceBothAnswerWithTheirOwnCounts) {
  const fs::path in2 = t.dir.path() / "in2";
  for (const char* n : {"a.png", "b.png"}) image(n);
  for (const char* n : {"x.png", "y.png", "z.png"}) image(n, in2);
  stages.script("y.png", {ItemFailed{"处理失败，请导出诊断包联系支持", 0}});
  json::Value second = config();
  second["input_dir"] = in2.string();
  auto first_run = std::async(std::launch::async, [&] { return run(config()); });
  const auto r2 = run(second);
  const auto r1 = first_run.get();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r1->dump(), R"({"failed":0,"succeeded":2})");
  EXPECT_EQ(r2->dump(), R"({"failed":1,"succeeded":2})");
  EXPECT_EQ(column("SELECT succeeded_count || '/' || failed_count || '/' || total_count FROM batch_runs ORDER BY "
                   "total_count"),
            (std::vector<std::string>{"2/0/2", "2/1/3"}));
  EXPECT_EQ(column("SELECT COUNT(DISTINCT batch_run_id) || ' ' || COUNT(*) FROM batch_items"),
            std::vector<std::string>{"2 5"});
}

// The stages a run has until the attempt loop lands: one generation per item through the gateway, its saved
// file in the completion report, a failure in the user's wording.
TEST_F(ProcessorTest, PlainStagesGenerateEachItemOnceThroughTheGateway) {
  Sim sim;
  sim.config(json::Value{{"generation_ms", 0}});
  const std::string png = flat_png(32, 24, 3);
  for (const char* n : {"a.png", "b.png"}) std::ofstream(in / n, std::ios::binary) << png;
  json::Value cfg = config();
  cfg["cloud_server"] = sim.url();
  cfg["token"] = "simtok-demo-00000000000000000000";
  cfg["concurrency"] = 2;
  // A chosen input whose remembered address is gone from the server.
  cfg["input_items"] = json::Value::array(
      {json::Value{{"path", (in / "a.png").string()}}, json::Value{{"path", (in / "b.png").string()}},
       json::Value{{"path", (in / "gone.png").string()}, {"input_image_url", sim.origin("files") + "/missing.png"}}});
  const auto r = run(cfg, processor::plain_item_stages());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), R"({"failed":1,"succeeded":2})");
  for (const auto& e : events("batch-item-event")) {
    if (e["type"] == "item_completed") {
      ASSERT_TRUE(e["outputPath"].is_string()) << e.dump();
      EXPECT_TRUE(fs::is_regular_file(e["outputPath"].get<std::string>())) << e.dump();
      EXPECT_TRUE(e["inputImageUrl"].is_string()) << "the upload's address: " << e.dump();
    }
    if (e["type"] == "item_failed") {
      EXPECT_EQ(e["fileName"], "gone.png");
      std::vector<DiagnosticsEntry> errors;
      for (const auto& p : diagnostics.named("file_progress")) {
        if (p.level == "error") errors.push_back(p);
      }
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(e["errorMessage"], errors[0].details["user_message"]) << errors[0].message;
    }
  }
  EXPECT_EQ(sim.log({{"route", "generate.sync"}}).size(), 2u);
}

// Two inputs of one name from two folders started in the same millisecond keep two rows.
TEST_F(ProcessorTest, ItemIdsOfOneFileNameNeverCollide) {
  const std::string a = processor::generate_item_id(core(), "a.jpg");
  const std::string b = processor::generate_item_id(core(), "a.jpg");
  EXPECT_TRUE(a.starts_with("a.jpg-"));
  EXPECT_NE(a, b);
  EXPECT_NE(processor::generate_batch_run_id(core()), processor::generate_batch_run_id(core()));
}

// A row that cannot be written is logged and the event still goes, and the records written with it still go in.
TEST_F(ProcessorTest, AFailedRowWriteIsLoggedAndTheEventStillSent) {
  processor::BatchItemEvent e;
  e.type = "item_started";
  e.batch_run_id = "no-such-run";
  e.item_id = "i1";
  e.original_path = "/in/";
  e.status = "started";
  e.progress_text = "正在准备图片";
  processor::RecordWrite task_row = [](db::StatementCache& db) {
    ASSERT_TRUE(db::insert_task(db, "i1", "/in/", "p", "m"));
  };
  run_awaitable(t.runtime, processor::record_item_event(core(), diagnostics, e, std::move(task_row)));
  const auto sent = events("batch-item-event");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["fileName"], "in") << "a trailing separator still names the folder";
  const auto tasks = db::get_history(core().db);
  ASSERT_TRUE(tasks);
  ASSERT_EQ(tasks->size(), 1u);
  EXPECT_EQ((*tasks)[0].id, "i1");
  const auto warned = diagnostics.named("batch_item_persist_failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, "warning");
  EXPECT_EQ(keys_of(warned[0].details), (std::vector<std::string>{"batch_run_id", "error", "event_type", "item_id"}));
  EXPECT_NE(warned[0].details["error"].get<std::string>().find("FOREIGN KEY"), std::string::npos);
}

// An item's write in small: a frame that writes with the other items and hands an outcome to the frame above it.
boost::asio::awaitable<processor::ItemOutcome> outcome_after_write(Core& core, int writer, std::uint32_t round) {
  db::GroupedWrites::Write write = [writer, round](db::StatementCache&) -> Status {
    if ((writer + round) % 3 == 0) return fail("refused " + std::to_string(writer));
    return ok();
  };
  const Status written = co_await processor::write_with_other_items(core, std::move(write));
  ItemFailed told{written ? "stored " + std::to_string(writer) : written.error(), round, std::nullopt};
  co_return told;
}

// One writer's rounds on its strand: what each round heard, and where it resumed.
boost::asio::awaitable<std::vector<std::string>> rounds_of(
    Core& core, int writer, std::uint32_t rounds, boost::asio::strand<boost::asio::io_context::executor_type> on) {
  std::vector<std::string> heard;
  for (std::uint32_t round = 0; round < rounds; ++round) {
    const processor::ItemOutcome outcome = co_await outcome_after_write(core, writer, round);
    if (!on.running_in_this_thread()) heard.push_back("resumed off its strand");
    const auto* told = std::get_if<ItemFailed>(&outcome);
    heard.push_back(told ? told->message + " #" + std::to_string(told->retry_count) : "no outcome");
  }
  co_return heard;
}

// Many items writing at once share the groups in whatever way they form: each writer resumes once per write, on
// its own strand, with its own write's result, and the outcome it then returns reaches the frame above it whole.
TEST_F(ProcessorTest, WritesSharedByManyItemsResumeEachItemOnItsStrandWithItsOwnResult) {
  constexpr int kWriters = 12;
  constexpr std::uint32_t kRounds = 6;
  std::vector<std::future<std::vector<std::string>>> writers;
  for (int w = 0; w < kWriters; ++w) {
    auto strand = boost::asio::make_strand(t.runtime.executor());
    writers.push_back(boost::asio::co_spawn(strand, rounds_of(core(), w, kRounds, strand), boost::asio::use_future));
  }
  for (int w = 0; w < kWriters; ++w) {
    std::vector<std::string> expected;
    for (std::uint32_t round = 0; round < kRounds; ++round) {
      const bool refused = (w + round) % 3 == 0;
      expected.push_back((refused ? "refused " : "stored ") + std::to_string(w) + " #" + std::to_string(round));
    }
    EXPECT_EQ(writers[static_cast<std::size_t>(w)].get(), expected) << "writer " << w;
  }
}

}  // namespace
}  // namespace marlix::testing
