// Batch items through their attempts against the simulator: billing and refund traffic for every end, retries and
// their waits, forced stops at each wait (generation, billing, retry pause), plain stops, the running cost after
// every end, and the official preset's two requests.
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "backends_fixture.hpp"
#include "image_fixtures.hpp"
#include "processor/attempts.hpp"
#include "processor/item_stages.hpp"
#include "processor_fixture.hpp"
#include "sim.hpp"

namespace marlix::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Takes `more` by value so callers can move a reply description in. The route is written last, so
// it replaces a `route` key already in `more`.
json::Value scenario(const char* route, json::Value more) {
  json::Value s = std::move(more);
  s["route"] = route;
  return s;
}
// A poll reply that reports the outside task as failed with `message`. Without `times` the field
// is sent as an explicit null, which keeps the failure in place for every attempt: the first test
// sees three in a row. With `times` set to 1, the next attempt finds a normal poll again and can
// succeed.
json::Value poll_failure(const std::string& message, std::optional<int> times = std::nullopt) {
  json::Value s{{"json", json::Value{{"status", "failed"},
                                     {"error", json::Value{{"code", "generation_failed"}, {"message", message}}}}}};
  if (times) {
    s["times"] = *times;
  } else {
    s["times"] = nullptr;
  }
  return scenario("ai521.poll", std::move(s));
}

class BatchAttempts : public ProcessorTest {
 protected:
  // The base SetUp has to come first, because the lines after it use `t` and `in`, which this
  // class does not declare itself. The direct route and its timings are then pointed at the
  // simulator, so the direct backend talks to it instead of the real service.
  void SetUp() override {
    ProcessorTest::SetUp();
    sim.clock(json::Value{{"speed", 20}});
    t.core.settings.direct_route = direct_settings_of(sim.settings());
    t.core.settings.direct_timings = short_timings();
    // The temporary stream is closed at the end of this statement, so the whole picture is on disk
    // before a run lists the folder.
    std::ofstream(in / "a.png", std::ios::binary) << flat_png(32, 24, 3);
  }

  // The config the tests here start from. The default backend takes the direct route, with a
  // billing request of its own, while "xais" takes the server route through generate.sync. A
  // concurrency of 1 keeps the order of the logged requests fixed; tests about several items raise
  // it.
  json::Value direct_config(const char* backend = "ai521_async") {
    json::Value cfg = config();
    cfg["backend"] = backend;
    cfg["model"] = "gpt-image-2";
    cfg["cloud_server"] = sim.url();
    cfg["token"] = kDemoToken;
    cfg["concurrency"] = 1;
    return cfg;
  }
  Result<json::Value> run_fast(const json::Value& cfg) { return run(cfg, fast); }
  // Runs the batch on its own thread so the test can act while items wait. The config is copied
  // into the task, but the stages are held by reference and must outlive the future. Declare them
  // before it: the future of std::async blocks in its destructor until the run ends, even when an
  // ASSERT leaves the test early.
  std::future<Result<json::Value>> start(const json::Value& cfg, processor::ItemStages& s) {
    return std::async(std::launch::async, [this, cfg, &s] { return run(cfg, s); });
  }

  // The billed exchanges in the order they arrived: "B" a billing, "R" a refund.
  std::string billing_traffic() {
    // Built from the requests the simulator logged since the log was last cleared, so refused and
    // unanswered ones count too. A single billing refused with 401 gives "B"; three attempts that
    // each bill and give back give "BRBRBR".
    std::string order;
    for (const auto& e : sim.log()) {
      if (e["route"] == "generate.billing") order += "B";
      if (e["route"] == "generate.refund") order += "R";
    }
    return order;
  }
  // Outside tasks stay "processing" until `finish_outside_task` ends them.
  void hold_outside_tasks() { sim.config(json::Value{{"async_task_ms", 1'000'000'000}}); }
  // `poll` is a logged poll request. The task id is what follows the last slash of its path, so a
  // path ending in "/42" ends task 42 with the given state.
  void finish_outside_task(const json::Value& poll, json::Value state) {
    const std::string path = poll["path"].get<std::string>();
    sim.control("POST", "/__sim/tasks/" + path.substr(path.rfind('/') + 1), state);
  }
  std::size_t count(const char* route) { return sim.log({{"route", route}}).size(); }
  // Gives a null value while no item event has been reported yet.
  json::Value last_item_event() {
    const auto all = events("batch-item-event");
    return all.empty() ? json::Value() : all.back();
  }
  // The diagnostics keep growing for the whole test, so a test that runs several batches gets the
  // lines of its earlier runs as well and has to compare against a count taken before.
  std::vector<std::string> error_lines() const {
    std::vector<std::string> lines;
    for (const auto& e : diagnostics.named("file_progress")) {
      if (e.level == "error") lines.push_back(e.message);
    }
    return lines;
  }
  std::vector<std::string> user_lines() const {
    std::vector<std::string> lines;
    for (const auto& e : diagnostics.named("user_status")) lines.push_back(e.message);
    return lines;
  }
  // Values come in the order the events were logged, so the lists of two events can be compared
  // pair by pair, such as tasks created against tasks refunded. Each event of that name must hold
  // a string under `key`.
  std::vector<std::string> details_of(const char* event, const char* key) const {
    std::vector<std::string> values;
    for (const auto& e : diagnostics.named(event)) values.push_back(e.details[key].get<std::string>());
    return values;
  }
  json::Value last_progress_line() {
    json::Value last;
    for (const auto& line : events("sidecar-log")) {
      if (line["type"] == "progress") last = line;
    }
    return last;
  }
  // The balance of the demo account, whose token the configs use. A missing account gives -1,
  // which fails a comparison with an expected balance instead of passing as zero.
  std::int64_t credits() {
    for (const auto& a : sim.control("GET", "/__sim/accounts")) {
      if (a["username"] == "demo") return a["credits"].get<std::int64_t>();
    }
    return -1;
  }
  // Waits until the condition holds (checked every few ms, 30 s at most): a report of the run, not a clock.
  static bool wait_until(const std::function<bool()>& condition) {
    // 6000 rounds of 5 ms make up the 30 s. The condition is checked before the first sleep, so
    // one that already holds returns at once.
    for (int i = 0; i < 6000; ++i) {
      if (condition()) return true;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return false;
  }

  // GoogleTest builds a new fixture for each test, so scenarios, log and balances do not carry
  // over between tests. Loops inside one test share this simulator and have to clear it
  // themselves.
  Sim sim;
  // The 1 ms shortens the real pause between attempts. The user still reads the nominal 3 and 6
  // seconds in the retry lines.
  processor::BatchItemStages fast{processor::AttemptTimings{milliseconds(1)}};
};

// Every poll fails, so the item uses up its three attempts. Each one bills a task, sees it fail
// and has it refunded before the next billing, and the last task is refunded as well.
TEST_F(BatchAttempts, ThreeFailedGenerationsAlternateBillingAndRefund) {
  sim.script(poll_failure("上游繁忙"));
  const auto r = run_fast(direct_config());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), R"({"failed":1,"succeeded":0})");
  EXPECT_EQ(billing_traffic(), "BRBRBR");
  // Each refund gives back the task of the attempt before it, with the reason of an unused task.
  EXPECT_EQ(details_of("refund_requested", "cloud_task_id"), details_of("gateway_task_created", "cloud_task_id"));
  for (const auto& reason : details_of("refund_requested", "reason")) EXPECT_EQ(reason, "task_stopped_or_failed");
  for (const auto& e : sim.log({{"route", "generate.refund"}})) EXPECT_EQ(e["status"], 200);
  EXPECT_EQ(credits(), 1000) << "every charge given back";
  EXPECT_EQ(core().run_control.in_flight_thousandths(), 0);

  const json::Value last = last_item_event();
  EXPECT_EQ(last["type"], "item_failed");
  // The first attempt is no retry, so three attempts give a count of 2, although the final error
  // line speaks of three.
  EXPECT_EQ(last["retryCount"], 2);
  ASSERT_FALSE(error_lines().empty());
  EXPECT_TRUE(error_lines().back().starts_with("3次重试后仍失败: ")) << error_lines().back();
  // The card shows the user's wording of the last raw backend message, without the "3次重试后仍失败"
  // prefix that the log line carries.
  EXPECT_EQ(last["errorMessage"],
            processor::user_error_message(
                diagnostics.named("backend_result_failed").back().details["message"].get<std::string>()));
  const auto lines = user_lines();
  auto has = [&lines](const std::string& part) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != l.npos; });
  };
  // The pause after a failed attempt is numbered by that attempt, and the start line after it by
  // the attempt that begins. The pause "1/3" is therefore followed by the start of number 2.
  EXPECT_TRUE(has("a.png 本次处理未完成，3秒后自动重试（第 1/3 次）"));
  EXPECT_TRUE(has("a.png 本次处理未完成，6秒后自动重试（第 2/3 次）"));
  EXPECT_TRUE(has("🔄 a.png 开始第 2 次重试..."));
  EXPECT_TRUE(has("🔄 a.png 开始第 3 次重试..."));
  EXPECT_EQ(column("SELECT status FROM tasks"), std::vector<std::string>{"failed"});
  EXPECT_EQ(column("SELECT COALESCE(cloud_task_id, 'NULL') FROM batch_items"), std::vector<std::string>{"NULL"})
      << "a recovery would refund nothing twice";
}

// Every billing reply through the whole loop: what goes out, and how the item ends.
TEST_F(BatchAttempts, BillingRepliesEndTheItemOrRetryWithoutRefund) {
  struct Case {
    const char* name;
    json::Value scripts;
    // Passed on as persistent_mode. The case that needs it gets four unusable billing replies
    // before a good one, more than the three attempts the other cases end after.
    bool persistent;
    std::string traffic;
    std::string end;         // the item's last event type
    std::string error_line;  // prefix of the last error progress line, when the item failed
    // Left empty where no refund is expected; the refund checks are then skipped. The default lets
    // those cases leave the field out.
    std::string refund_reason = "";
  };
  const auto billing = [](json::Value more) { return scenario("generate.billing", std::move(more)); };
  // What decides the refund is whether the reply named a task. A 401 or 503 names none, so "B" or
  // "BBB" stands alone. A reply with id "t-x" but a missing or zero cost is given back and ends
  // the item at once. A blank id counts as no task and is retried: 429, 500, broken JSON and blank
  // id, then the good billing, make "BBBBB".
  const std::vector<Case> cases = {
      {"401", json::Value::array({billing({{"status", 401}, {"text", "token bad"}})}), false, "B", "item_failed",
       "FATAL_ERROR: 积分不足或鉴权失败 - token bad"},
      {"no cost", json::Value::array({billing({{"json", json::Value{{"task_id", "t-x"}}}})}), false, "BR",
       "item_failed", "FATAL_ERROR: 计费网关未返回扣费金额", "missing_billing_cost"},
      {"zero cost", json::Value::array({billing({{"json", json::Value{{"task_id", "t-x"}, {"credits_cost", 0}}}})}),
       false, "BR", "item_failed", "FATAL_ERROR: 计费网关返回无效扣费金额 0", "invalid_billing_cost"},
      {"503 thrice", json::Value::array({billing({{"status", 503}, {"text", "down"}, {"times", 3}})}), false, "BBB",
       "item_failed", "3次重试网关请求后仍失败: 网关通信失败 (HTTP 503) - down"},
      {"429, 500, malformed, blank id, then billed",
       json::Value::array({billing({{"status", 429}, {"text", "slow"}}), billing({{"status", 500}, {"text", "x"}}),
                           billing({{"text", "{\"task_id\":"}}),
                           billing({{"json", json::Value{{"task_id", " "}, {"credits_cost", 2}}}})}),
       true, "BBBBB", "item_completed", ""},
      {"a billing whose connection drops", json::Value::array({billing({{"fault", "reset_before"}})}), false, "BB",
       "item_completed", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Scripts and log of the case before must go first, or a leftover reply would answer this case
    // and old requests would count in its traffic.
    sim.control("DELETE", "/__sim/scenarios");
    sim.clear_log();
    // Clearing the simulator's log does not touch the diagnostics, so new error lines show only as
    // growth over this count.
    const std::size_t lines_before = error_lines().size();
    sim.script(c.scripts);
    json::Value cfg = direct_config();
    cfg["persistent_mode"] = c.persistent;
    // Keeps a.png in the input folder, so the next case has an item to work on.
    cfg["move_processed_inputs"] = false;
    const auto r = run_fast(cfg);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(billing_traffic(), c.traffic);
    EXPECT_EQ(last_item_event()["type"], c.end);
    EXPECT_EQ(core().run_control.in_flight_thousandths(), 0);
    if (c.end == "item_failed") {
      ASSERT_GT(error_lines().size(), lines_before);
      EXPECT_TRUE(error_lines().back().starts_with(c.error_line)) << error_lines().back();
      EXPECT_EQ(count("ai521.submit"), 0u) << "nothing generated without a billed task";
    }
    if (!c.refund_reason.empty()) {
      // One single refund, and it names the task of the scripted reply.
      const auto refunds = sim.log({{"route", "generate.refund"}});
      ASSERT_EQ(refunds.size(), 1u);
      EXPECT_EQ(refunds[0]["body_text"], R"({"task_id":"t-x"})");
      EXPECT_EQ(diagnostics.named("refund_requested").back().details["reason"], c.refund_reason);
    }
  }
}

// Broken exchanges end every item in a final state, with nothing left in the running cost; a task billed before
// a broken generation is always given back.
TEST_F(BatchAttempts, BrokenExchangesEndTheItemAndRefundWhatWasBilled) {
  struct Case {
    const char* route;
    json::Value script;
    std::string traffic;
    // True when the balance must be back at 1000 after the run. That also holds for a billing
    // refused for lack of balance, where nothing was charged and the traffic is just "B". False
    // leaves the balance unchecked.
    bool all_refunded;
  };
  // A billing reply cut off midway leaves the item without a task id, so each of the three
  // attempts bills again and there is nothing to name in a refund. Once the billing went through,
  // a failure at submit or poll refunds that attempt's task. An exhausted balance ends the item at
  // once when billing reports it, but is retried when a poll does.
  const std::vector<Case> cases = {
      {"generate.billing", {{"fault", "reset_mid_body"}}, "BBB", false},
      {"generate.billing", {{"fault", "truncate"}}, "BBB", false},
      {"generate.billing", {{"preset", "balance_exhausted"}}, "B", true},
      {"ai521.submit", {{"fault", "reset_before"}}, "BRBRBR", true},
      {"ai521.poll", {{"fault", "truncate"}}, "BRBRBR", true},
      {"ai521.poll", {{"preset", "balance_exhausted"}}, "BRBRBR", true},
  };
  // Replies that never make a poll succeed run into the poll deadline: no need to wait the usual one out.
  t.core.settings.direct_timings.poll_deadline = milliseconds(1000);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " " + c.script.dump());
    // A full reset, not just cleared scenarios: the balance check needs each case to start from
    // 1000 again. The clock speed is set anew after it.
    sim.reset();
    sim.clock(json::Value{{"speed", 20}});
    json::Value script = c.script;
    // The fault has to last through all attempts; one that ran out would let a later attempt
    // succeed and the expected failure would not come.
    script["times"] = nullptr;
    sim.script(scenario(c.route, std::move(script)));
    json::Value cfg = direct_config();
    cfg["move_processed_inputs"] = false;
    const auto r = run_fast(cfg);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->dump(), R"({"failed":1,"succeeded":0})");
    EXPECT_EQ(last_item_event()["type"], "item_failed");
    EXPECT_FALSE(last_item_event()["errorMessage"].get<std::string>().empty());
    EXPECT_EQ(billing_traffic(), c.traffic);
    EXPECT_EQ(core().run_control.in_flight_thousandths(), 0);
    if (c.all_refunded) {
      EXPECT_EQ(credits(), 1000);
    }
  }
}

// The outside task is held open so the state in the middle of a generation can be checked. The
// first poll proves that billing and submit are behind the item; the task is then completed and
// the run ends normally.
TEST_F(BatchAttempts, ADirectSuccessCarriesItsBilledTaskAndHoldsItsCostWhileGenerating) {
  hold_outside_tasks();
  auto done = start(direct_config(), fast);
  const auto polls = sim.wait_for({{"route", "ai521.poll"}});
  // The running cost is counted in thousandths of a credit, so 2 credits read 2000.
  EXPECT_EQ(core().run_control.in_flight_thousandths(), 2000) << "the billed 2 credits are in the running cost";
  EXPECT_EQ(column("SELECT cloud_task_id FROM batch_items"), details_of("gateway_task_created", "cloud_task_id"))
      << "a crash now leaves the task on the row for the recovery";
  // ADD_FAILURE marks the test as failed but lets it go on, so the held task below is still
  // finished and the run can end.
  for (const auto& e : diagnostics.named("batch_item_billing_persist_failed")) ADD_FAILURE() << e.details.dump();
  for (const auto& e : diagnostics.named("batch_item_persist_failed")) ADD_FAILURE() << e.details.dump();
  finish_outside_task(polls[0], json::Value{{"status", "completed"}});
  const auto r = done.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), R"({"failed":0,"succeeded":1})");
  EXPECT_EQ(billing_traffic(), "B");
  EXPECT_EQ(core().run_control.in_flight_thousandths(), 0);
  EXPECT_EQ(column("SELECT cloud_task_id || ' ' || credits_cost FROM batch_items"),
            std::vector<std::string>{details_of("gateway_task_created", "cloud_task_id")[0] + " 2.0"});
  EXPECT_EQ(column("SELECT status FROM tasks"), std::vector<std::string>{"completed"});
  const json::Value last = last_item_event();
  EXPECT_EQ(last["type"], "item_completed");
  // With the usual setting the original moves into the 已处理 folder, and the event reports its new
  // place, not the one it was read from.
  EXPECT_EQ(last["originalPath"], (in / "已处理" / "a.png").string());
  EXPECT_TRUE(fs::is_regular_file(in / "已处理" / "a.png"));
  ASSERT_TRUE(last["outputPath"].is_string());
  EXPECT_TRUE(fs::is_regular_file(last["outputPath"].get<std::string>()));
}

// A forced stop at each wait of an item: the run answers, the request is abandoned with its connection, nothing
// is refunded, and the running cost holds nothing.
TEST_F(BatchAttempts, AForcedStopEndsEveryWaitWithoutRefund) {
  struct Case {
    const char* name;
    const char* backend;
    json::Value scripts;
    const char* awaited_route;  // arrives while the item waits on it
    // Expected billing traffic. The server route sends no billing request of its own, so it stays
    // empty there. "B" without "R" shows that a forced stop gives nothing back, even when a billed
    // task is still generating.
    std::string traffic;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"server generation", "xais", json::Value::array({scenario("generate.sync", {{"fault", "hang_no_answer"}})}),
       "generate.sync", "", "任务被强制中止"},
      {"direct generation", "ai521_async", json::Value::array({scenario("ai521.poll", {{"fault", "hang_no_answer"}})}),
       "ai521.poll", "B", "任务被强制中止"},
      {"billing", "ai521_async", json::Value::array({scenario("generate.billing", {{"fault", "hang_no_answer"}})}),
       "generate.billing", "B", "任务被强制中止"},
      {"server reply stalled after its head", "xais",
       json::Value::array({scenario("generate.sync", {{"fault", "stall_body"}})}), "generate.sync", "",
       "任务被强制中止"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim.control("DELETE", "/__sim/scenarios");
    sim.clear_log();
    sim.script(c.scripts);
    json::Value cfg = direct_config(c.backend);
    cfg["move_processed_inputs"] = false;
    auto done = start(cfg, fast);
    // The stop may come only once the request has reached the simulator. Sent earlier, it could
    // end the item before the wait this case is about.
    ASSERT_EQ(sim.wait_for({{"route", c.awaited_route}}).size(), 1u);
    core().run_control.request_force_stop();
    const auto r = done.get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->dump(), R"({"failed":1,"succeeded":0})");
    // The run can return before the simulator has noticed the closed connection, so this waits
    // until the logged request is marked done before reading how it ended.
    const auto abandoned = sim.wait_for({{"route", c.awaited_route}, {"done", "1"}});
    EXPECT_TRUE(abandoned[0]["client_aborted"].get<bool>()) << "its connection closed";
    EXPECT_EQ(billing_traffic(), c.traffic) << "no refund";
    EXPECT_EQ(core().run_control.in_flight_thousandths(), 0);
    // The diagnostics span all cases of the loop, so this also covers the runs before this one.
    EXPECT_TRUE(error_lines().empty()) << "a stop the user asked for is no failure";
    const auto logged = diagnostics.named("file_progress").back();
    EXPECT_EQ(logged.level, "info");
    EXPECT_EQ(logged.message, c.line);
    const auto line = logged.details;
    EXPECT_EQ(line["user_message"], "已停止");
    EXPECT_EQ(line["index"], 1) << "numbered by position + 1, as every other line";
    EXPECT_EQ(line["total"], 1);
    EXPECT_EQ(last_progress_line()["message"], "已停止");
    EXPECT_EQ(last_item_event()["errorMessage"], "任务被强制中止");
    // The row lets go of its task id even in the case that was billed, so no later recovery finds
    // a task to refund there.
    EXPECT_EQ(column("SELECT COALESCE(cloud_task_id, 'NULL') FROM batch_items WHERE status = 'failed'").back(), "NULL");
  }
}

// Items generating together when a forced stop comes end at once, their ends stored together: each item still
// reports its own end after its start, and each row holds that item's own end.
TEST_F(BatchAttempts, ItemsStoppedTogetherEachEndWithTheirOwnRowAndReport) {
  for (const char* name : {"b.png", "c.png"}) std::ofstream(in / name, std::ios::binary) << flat_png(32, 24, 3);
  // The null `times` makes the fault hold for all three requests, not just the first.
  sim.script(json::Value::array({scenario("generate.sync", {{"fault", "hang_no_answer"}, {"times", nullptr}})}));
  json::Value cfg = direct_config("xais");
  // As many slots as items, so all three are waiting on the server when the stop comes. With
  // fewer, the wait for three requests below would not be met.
  cfg["concurrency"] = 3;
  cfg["move_processed_inputs"] = false;
  auto done = start(cfg, fast);
  ASSERT_EQ(sim.wait_for({{"route", "generate.sync"}}, 3).size(), 3u);
  core().run_control.request_force_stop();
  const auto r = done.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), R"({"failed":3,"succeeded":0})");

  // Events of different items may interleave freely; grouped by file name, each item's own order
  // is kept and can be checked alone.
  std::map<std::string, std::vector<json::Value>> by_item;
  for (const auto& e : events("batch-item-event")) by_item[e["fileName"].get<std::string>()].push_back(e);
  ASSERT_EQ(by_item.size(), 3u);
  std::set<std::string> ids;
  for (const auto& [name, reports] : by_item) {
    SCOPED_TRACE(name);
    EXPECT_EQ(reports.front()["type"], "item_started");
    const json::Value& end = reports.back();
    EXPECT_EQ(end["type"], "item_failed");
    EXPECT_EQ(end["status"], "failed");
    EXPECT_EQ(end["progressText"], "处理失败");
    EXPECT_EQ(end["errorMessage"], "任务被强制中止");
    for (const auto& e : reports) EXPECT_EQ(e["itemId"], end["itemId"]);
    ids.insert(end["itemId"].get<std::string>());
  }
  // Three different ids, each the same throughout its item's reports, show that ends stored
  // together were not mixed up.
  EXPECT_EQ(ids.size(), 3u);
  // Sorted by name because the order in which the items end is not fixed. The trailing 1 says that
  // the completion time is set.
  EXPECT_EQ(
      column("SELECT file_name || ' ' || status || ' ' || progress_text || ' ' || error_message || ' ' || "
             "(completed_at IS NOT NULL) FROM batch_items ORDER BY file_name"),
      (std::vector<std::string>{"a.png failed 处理失败 任务被强制中止 1", "b.png failed 处理失败 任务被强制中止 1",
                                "c.png failed 处理失败 任务被强制中止 1"}));
  // The run itself counts as cancelled, while its three stopped items count as failed.
  EXPECT_EQ(column("SELECT status || ' ' || succeeded_count || ' ' || failed_count FROM batch_runs"),
            std::vector<std::string>{"cancelled 0 3"});
  EXPECT_TRUE(diagnostics.named("batch_item_persist_failed").empty());
}

// With a pause of an hour the run can answer in time only if the stop breaks into the pause. The
// item then ends with the error of its failed generation, not with the text of the stop.
TEST_F(BatchAttempts, AForcedStopCutsTheRetryWaitShort) {
  sim.script(poll_failure("上游繁忙"));
  // Declared before the future, so that it is destroyed after it: the run uses these stages until
  // it ends.
  processor::BatchItemStages slow{processor::AttemptTimings{std::chrono::hours(1)}};
  auto done = start(direct_config(), slow);
  // The backend_retry entry shows that the first attempt has failed and a retry is due; a stop
  // sent before it would hit the generation instead.
  ASSERT_TRUE(wait_until([this] { return !diagnostics.named("backend_retry").empty(); }));
  core().run_control.request_force_stop();
  const auto r = done.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(billing_traffic(), "B") << "the held task is let go, not refunded";
  EXPECT_EQ(core().run_control.in_flight_thousandths(), 0);
  const auto logged = diagnostics.named("file_progress").back();
  EXPECT_EQ(logged.message, "重试被强制中止");
  EXPECT_EQ(logged.level, "info");
  EXPECT_EQ(logged.details["user_message"], "已停止");
  const json::Value last = last_item_event();
  EXPECT_EQ(last["type"], "item_failed");
  EXPECT_EQ(last["errorMessage"],
            processor::user_error_message(diagnostics.named("backend_retry")[0].details["error"].get<std::string>()));
}

// A refusal the server words itself: the card keeps the user's message for it, while the item's progress text,
// its row and its log line also say what the server answered.
TEST_F(BatchAttempts, AServerRefusalKeepsTheUserMessageAndShowsTheServersOwnText) {
  sim.script(
      scenario("generate.sync", {{"status", 500}, {"json", {{"error", "上游繁忙，请稍后再试"}}}, {"times", nullptr}}));
  json::Value cfg = direct_config("xais");
  cfg["move_processed_inputs"] = false;
  const auto r = run_fast(cfg);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), R"({"failed":1,"succeeded":0})");
  const json::Value last = last_item_event();
  EXPECT_EQ(last["type"], "item_failed");
  EXPECT_EQ(last["errorMessage"], "网络连接不稳定，请稍后重试");
  EXPECT_EQ(last["progressText"], "处理失败：上游繁忙，请稍后再试");
  EXPECT_EQ(column("SELECT error_message || ' | ' || progress_text FROM batch_items"),
            std::vector<std::string>{"网络连接不稳定，请稍后重试 | 处理失败：上游繁忙，请稍后再试"});
  // The log line joins both texts: the user's message first, then the server's words in brackets.
  const std::string shown = "网络连接不稳定，请稍后重试（服务端返回：上游繁忙，请稍后再试）";
  EXPECT_EQ(last_progress_line()["message"], shown);
  const auto logged = diagnostics.named("file_progress").back();
  EXPECT_EQ(logged.level, "error");
  EXPECT_NE(logged.message.find("上游繁忙，请稍后再试"), std::string::npos) << logged.message;
  EXPECT_EQ(logged.details["user_message"], shown);
}

// A plain stop never touches a running generation: a success completes, a failure waits out its pause and the
// next attempt's top cancels the item and refunds its task.
TEST_F(BatchAttempts, APlainStopLetsTheGenerationFinish) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "failing generation" : "succeeding generation");
    sim.control("DELETE", "/__sim/scenarios");
    sim.clear_log();
    hold_outside_tasks();
    // A completed item has its original moved aside, so the second case needs the picture written
    // again.
    if (!fs::exists(in / "a.png")) std::ofstream(in / "a.png", std::ios::binary) << flat_png(32, 24, 3);
    auto done = start(direct_config(), fast);
    // The stop has to arrive while the generation runs. Before that, the item could be cancelled
    // without ever having been billed.
    const auto polls = sim.wait_for({{"route", "ai521.poll"}});
    core().run_control.request_stop();
    finish_outside_task(polls[0], fails ? json::Value{{"status", "failed"}, {"error_message", "上游繁忙"}}
                                        : json::Value{{"status", "completed"}});
    const auto r = done.get();
    ASSERT_TRUE(r) << r.error();
    const json::Value last = last_item_event();
    if (fails) {
      // The second attempt gets no further than its top: it refunds the first task and sends no
      // billing, hence "BR" and not "BRB". The retry count is already raised to 1 by then.
      EXPECT_EQ(billing_traffic(), "BR");
      EXPECT_EQ(last["type"], "item_cancelled");
      EXPECT_EQ(last["retryCount"], 1);
    } else {
      EXPECT_EQ(billing_traffic(), "B");
      EXPECT_EQ(last["type"], "item_completed");
    }
    EXPECT_EQ(core().run_control.in_flight_thousandths(), 0);
  }
}

// The marker is matched by case. FATAL_ERROR in the error text ends the item after one submit,
// with its task refunded; the same words in lower case are an ordinary failure and get another
// attempt.
TEST_F(BatchAttempts, FatalErrorIsFinalAndItsLowerCaseIsRetried) {
  // The outside service refuses the key: its text holds the marker.
  sim.script(scenario("ai521.submit", {{"status", 401}, {"json", json::Value{{"error", "no quota"}}}}));
  auto r = run_fast(direct_config());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(billing_traffic(), "BR");
  EXPECT_EQ(count("ai521.submit"), 1u);
  EXPECT_EQ(column("SELECT status FROM tasks"), std::vector<std::string>{"failed"});
  EXPECT_NE(error_lines().back().find("FATAL_ERROR"), std::string::npos);

  // Without this the traffic of the first run would stand in front of the "BRB" expected below.
  sim.clear_log();
  std::ofstream(in / "a.png", std::ios::binary) << flat_png(32, 24, 3);
  // Fails one poll, so the first task is refunded and the second attempt bills and completes:
  // "BRB" with a retry count of 1.
  sim.script(poll_failure("fatal_error: lower case", 1));
  r = run_fast(direct_config());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), R"({"failed":0,"succeeded":1})");
  EXPECT_EQ(billing_traffic(), "BRB");
  EXPECT_EQ(last_item_event()["retryCount"], 1);
  EXPECT_EQ(core().run_control.in_flight_thousandths(), 0);
}

// A result address and an input with Chinese names and blanks: the result is fetched, the original moved aside.
TEST_F(BatchAttempts, ChineseNamesInTheResultAddressAndTheInputComplete) {
  // Leaves the file with the Chinese name as the one input of the run.
  fs::remove(in / "a.png");
  std::ofstream(in / "商品 图.png", std::ios::binary) << flat_png(32, 24, 3);
  sim.file(json::Value{{"path", "/results/成片 1.png"}, {"fixture", "tiny.png"}});
  // The address is handed over with its blank and Chinese characters unescaped, as a server might
  // send it.
  const std::string result = sim.origin("files") + "/results/成片 1.png";
  sim.script(scenario("generate.sync",
                      {{"json", json::Value{{"task_id", "t-1"}, {"credits_cost", 2}, {"result_url", result}}}}));
  const auto r = run_fast(direct_config("xais"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), R"({"failed":0,"succeeded":1})");
  const json::Value last = last_item_event();
  EXPECT_EQ(last["originalPath"], (in / "已处理" / "商品 图.png").string());
  // The output is named after the input, not after the file in the result address.
  EXPECT_EQ(last["outputPath"], (out / "商品 图.png").string());
  EXPECT_TRUE(fs::is_regular_file(out / "商品 图.png"));
  EXPECT_EQ(column("SELECT cloud_task_id || ' ' || credits_cost FROM batch_items"), std::vector<std::string>{"t-1 2.0"})
      << "the server route's own task and cost";
  EXPECT_EQ(billing_traffic(), "");
}

// Two items at once on the server route: each uploads its own photo, byte for byte under its own name (read while
// it waited for its turn), and reports each step once, in order, none before its row or a later state of it is
// stored, though the start and the first step share one commit and so do the last step and the completion.
TEST_F(BatchAttempts, ServerItemsUploadTheirOwnPhotoAndReportEachStepOnceAfterItsRow) {
  fs::remove(in / "a.png");
  // Two sizes give two different byte strings, so an upload carrying the other item's photo would
  // be noticed.
  const std::string photos[] = {flat_png(32, 24, 3), flat_png(20, 12, 4)};
  std::ofstream(in / "a.png", std::ios::binary) << photos[0];
  std::ofstream(in / "b.png", std::ios::binary) << photos[1];
  // Two items run at once, so their events may arrive on different threads; the map is changed
  // only under this lock.
  std::mutex mutex;
  std::map<std::string, std::vector<std::string>> steps;  // by file: "type text / stored status"
  // Runs at the moment an event is reported and reads the row's stored status right then. An event
  // sent ahead of its commit would show "none" or an older status in its step.
  t.host.on_event = [&](std::string_view name, const std::string& payload) {
    if (name != "batch-item-event") return;
    const json::Value e = json::Value::parse(payload);
    const auto stored = column("SELECT status FROM batch_items WHERE id = '" + e["itemId"].get<std::string>() + "'");
    std::lock_guard lock(mutex);
    steps[e["fileName"].get<std::string>()].push_back(e["type"].get<std::string>() + " " +
                                                      e["progressText"].get<std::string>() + " / " +
                                                      (stored.empty() ? std::string("none") : stored[0]));
  };
  json::Value cfg = direct_config("xais");
  cfg["concurrency"] = 2;
  const auto r = run_fast(cfg);
  // The callback refers to locals of this test. It is removed before the first ASSERT, which could
  // return and leave it pointing at destroyed objects.
  t.host.on_event = nullptr;
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), R"({"failed":0,"succeeded":2})");
  // The stored status can be ahead of the reported step where two steps share a commit. The start
  // already finds "generating", and the step "远端素材已就绪" already finds "completed".
  const std::vector<std::string> expected{
      "item_started 正在准备图片 / generating", "item_progress 正在生成 / generating",
      "item_progress 远端素材已就绪 / completed", "item_completed 已完成 / completed"};
  EXPECT_EQ(steps["a.png"], expected);
  EXPECT_EQ(steps["b.png"], expected);
  const json::Value uploads = sim.log({{"route", "media.upload"}});
  ASSERT_EQ(uploads.size(), 2u);
  for (const auto& u : uploads) {
    const std::string body = sim.request_body(u["seq"].get<long>());
    // The two uploads can arrive in either order, so the file name inside the body decides which
    // photo to look for.
    const bool a = body.find("filename=\"a.png\"") != std::string::npos;
    EXPECT_NE(body.find(photos[a ? 0 : 1]), std::string::npos) << (a ? "a.png" : "b.png");
  }
}

// A re-run item goes on counting from the count it was given, and the count stops at its largest value.
TEST_F(BatchAttempts, TheShownRetryCountStartsFromTheItemsOwn) {
  // 4294967295 is the largest 32-bit unsigned value; one more would wrap to 0 and show a much
  // retried item as new.
  for (const std::uint32_t start : {2u, 4294967295u}) {
    SCOPED_TRACE(start);
    sim.control("DELETE", "/__sim/scenarios");
    std::ofstream(in / "a.png", std::ios::binary) << flat_png(32, 24, 3);
    sim.script(poll_failure("上游繁忙", 1));
    json::Value cfg = direct_config();
    cfg["input_items"] = json::Value::array({json::Value{{"path", (in / "a.png").string()}, {"retry_count", start}}});
    // Events of the earlier round stay in the list, so this round's begin at this index.
    const std::size_t before = events("batch-item-event").size();
    const auto r = run_fast(cfg);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->dump(), R"({"failed":0,"succeeded":1})");
    const auto all = events("batch-item-event");
    std::vector<std::uint32_t> counts;
    for (std::size_t i = before; i < all.size(); ++i) {
      // Each attempt reports the billing status once, so the list holds one count per attempt: a
      // start of 2 gives 2 and 3, and the largest value gives itself twice.
      if (all[i]["status"] == "billing") counts.push_back(all[i]["retryCount"].get<std::uint32_t>());
    }
    const std::uint32_t next = start == 4294967295u ? start : start + 1;
    EXPECT_EQ(counts, (std::vector<std::uint32_t>{start, next}));
    EXPECT_EQ(all.back()["retryCount"], next);
  }
  // Three seconds per retry, capped at 15: retry 1 waits 3, retry 4 waits 12, retry 5 reaches the
  // cap, and the largest count still gives 15.
  EXPECT_EQ(processor::retry_wait_seconds(1), 3u);
  EXPECT_EQ(processor::retry_wait_seconds(4), 12u);
  EXPECT_EQ(processor::retry_wait_seconds(5), 15u);
  EXPECT_EQ(processor::retry_wait_seconds(4294967295u), 15u);
}

// One item makes two generation requests, each with its own model. The direct route bills once for
// both, under the model of the first step; the server route sends no billing request.
TEST_F(BatchAttempts, TheOfficialPresetSendsItsTwoStepsOnBothRoutes) {
  for (const char* backend : {"521.VE", "ai521_async"}) {
    SCOPED_TRACE(backend);
    sim.clear_log();
    std::ofstream(in / "a.png", std::ios::binary) << flat_png(32, 24, 3);
    const std::size_t events_before = events("batch-item-event").size();
    json::Value cfg = direct_config(backend);
    // The blanks around the id do not keep the preset from being recognised, yet the billing
    // request carries the id just as it was configured, blanks included.
    cfg["official_special_id"] = "  marlix_apparel_refine_pro ";
    // The billing request on the direct route asks for 1:1 all the same, so the preset overrides
    // this ratio.
    cfg["aspect_ratio"] = "16:9";
    const auto r = run_fast(cfg);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->dump(), R"({"failed":0,"succeeded":1})");
    const bool direct = std::string(backend) == "ai521_async";
    const auto steps = sim.log({{"route", direct ? "ai521.submit" : "generate.sync"}});
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0]["json"]["model"], "gpt-image-2-4K");
    EXPECT_EQ(steps[1]["json"]["model"], "Banana2-4k-1-1");
    EXPECT_EQ(billing_traffic(), direct ? "B" : "");
    if (direct) {
      const auto billed = sim.log({{"route", "generate.billing"}});
      EXPECT_EQ(billed[0]["json"]["model"], "gpt-image-2-4K");
      EXPECT_EQ(billed[0]["json"]["aspect_ratio"], "1:1");
      EXPECT_EQ(billed[0]["json"]["official_special_id"], "  marlix_apparel_refine_pro ");
    }
    std::vector<std::string> texts;
    const auto all = events("batch-item-event");
    for (std::size_t i = events_before; i < all.size(); ++i) {
      if (all[i]["status"] == "generating") texts.push_back(all[i]["progressText"]);
    }
    // Further texts may be reported while generating; the first two are fixed, one for each step
    // in order.
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts[0], "正在优化服装商品图");
    EXPECT_EQ(texts[1], "正在生成精修结果");
  }
  // A backend the preset cannot use for its first step fails for good before anything is billed.
  sim.clear_log();
  std::ofstream(in / "a.png", std::ios::binary) << flat_png(32, 24, 3);
  json::Value cfg = direct_config("xais_async");
  cfg["official_special_id"] = "marlix_apparel_refine_pro";
  const auto r = run_fast(cfg);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), R"({"failed":1,"succeeded":0})");
  // Empty traffic covers both halves: no task was billed, so there is none to refund.
  EXPECT_EQ(billing_traffic(), "");
}

}  // namespace
}  // namespace marlix::testing
