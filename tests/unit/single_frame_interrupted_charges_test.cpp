// The start's settlement of the charges that single-frame runs left open in the journal: what it fails, what it
// marks owed, what it forgets, and that a second start finds nothing more to do; then the owed refunds a log-in
// sends: each once, only on its own server, kept through a network failure.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <map>

#include "generation_run/charge_journal.hpp"
#include "generation_run/owed_refunds.hpp"
#include "http_client.hpp"
#include "single_frame_run/billing.hpp"
#include "single_frame_run/interrupted_runs.hpp"
#include "single_frame_run/run_support.hpp"
#include "single_frame_run_fixture.hpp"

namespace marlix::testing {
namespace {

using json::Value;
namespace gr = generation_run;

class InterruptedChargesTest : public SingleFrameRunTest {
 protected:
  fs::path journal() const { return *gr::charge_journal_folder(tc.core.settings.dirs.data); }

  // A real charge on the simulator's server, as a billing makes it.
  std::string charge() {
    const auto r = http_request("POST", sim_->url() + "/api/generate/task",
                                {std::string("Authorization: Bearer ") + kDemoToken, "Content-Type: application/json"},
                                Value{{"backend", "ai521_async"}, {"model", "m"}, {"prompt", "p"}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return Value::parse(r.body)["task_id"].get<std::string>();
  }

  // A stored task in the given status.
  void task(const std::string& id, const std::string& status) {
    run(input(Value{{"id", id}, {"prompt", ""}}));  // fails at once, but the row exists
    auto c = db::open_database(tc.core.db);
    ASSERT_TRUE(c);
    ASSERT_TRUE(db::run_statement(*c, "UPDATE single_frame_tasks SET status = ?1, error_message = NULL WHERE id = ?2",
                                  status, id));
  }

  void journal_entry(const std::string& kind, const std::string& owner, std::optional<std::string> cloud_task_id,
                     const std::string& server) {
    auto entry = gr::JournalEntry::open(journal(), gr::OpenCharge{kind, owner, server, std::nullopt});
    ASSERT_TRUE(entry) << entry.error();
    if (cloud_task_id) {
      ASSERT_TRUE(entry->record_task_id(*cloud_task_id));
    }
  }

  void journal_entry(const std::string& kind, const std::string& owner, std::optional<std::string> cloud_task_id) {
    journal_entry(kind, owner, std::move(cloud_task_id), sim_->url());
  }

  // A run command handing over a log-in, awaited until its refunds have ended.
  std::future<void> start_refunds(const std::string& server, const std::string& token = kDemoToken) {
    gr::OwedRefundServices services{tc.core.runtime, tc.core.http, net::single_frame_profile(),
                                    diagnostics,     journal(),    tc.core.settings.direct_timings.refund_timeout};
    return boost::asio::co_spawn(tc.runtime.executor(), gr::refund_owed_charges(services, server, token),
                                 boost::asio::use_future);
  }
  void hand_log_in(const std::string& server) { start_refunds(server).get(); }

  // The entries on disk, each as "<owner> owed" or "<owner> open".
  std::set<std::string> entries() {
    std::set<std::string> out;
    for (const auto& name : names_in(journal())) {
      const Value v = Value::parse(read_text_file(journal() / name));
      out.insert(v["owner_id"].get<std::string>() + (v.value("owed", false) ? " owed" : " open"));
    }
    return out;
  }
  bool journal_holds_token() {
    for (const auto& name : names_in(journal())) {
      if (read_text_file(journal() / name).find(kDemoToken) != std::string::npos) return true;
    }
    return false;
  }

  std::map<std::string, int> refunds() {
    std::map<std::string, int> out;
    for (const auto& r : sim_->log({{"route", "generate.refund"}})) ++out[r["json"]["task_id"].get<std::string>()];
    return out;
  }
};

// A server no one listens on: every request to it fails before any answer.
constexpr const char* kDeadServer = "http://127.0.0.1:1";

TEST_F(InterruptedChargesTest, EachOpenChargeIsSettledOnceByWhatItsRunLeft) {
  const std::string interrupted = charge();
  const std::string delivered = charge();
  const std::string other_kind = charge();
  task("t-interrupted", "generating");
  task("t-delivered", "completed");
  task("t-unnamed", "generating");
  task("t-elsewhere", "generating");
  task("t-other", "generating");
  {
    auto c = db::open_database(tc.core.db);
    ASSERT_TRUE(c);
    single_frame::NewCandidateRow row;
    row.id = "cand-1";
    row.task_id = "t-delivered";
    row.path = (tc.dir.path() / "c.png").string();
    row.backend = "ai521_async";
    row.cloud_task_id = delivered;
    ASSERT_TRUE(single_frame::insert_single_frame_candidate(*c, row));
  }
  fs::create_directories(journal());
  // Killed while generating (the entry as an earlier build wrote it, log-in and all); killed after the candidate
  // landed but before the entry went; killed between the billing request and its reply being written down; killed
  // on another server; another run's kind of entry; an entry cut while first written.
  write_text_file(journal() / "charge-early.json", Value{{"kind", std::string(single_frame::kChargeKind)},
                                                         {"owner_id", "t-interrupted"},
                                                         {"server", sim_->url()},
                                                         {"token", kDemoToken},
                                                         {"cloud_task_id", interrupted}}
                                                       .dump());
  journal_entry(std::string(single_frame::kChargeKind), "t-delivered", delivered);
  journal_entry(std::string(single_frame::kChargeKind), "t-unnamed", std::nullopt);
  journal_entry(std::string(single_frame::kChargeKind), "t-elsewhere", "task-elsewhere", kDeadServer);
  journal_entry("another_run", "t-other", other_kind);
  write_text_file(journal() / "charge-cut.json", R"({"kind":"single_f)");
  sim_->clear_log();

  single_frame::recover_interrupted_billed_runs(tc.core);
  // Set-up has settled the tasks when it returns; the refunds wait for a log-in, and no entry keeps one.
  EXPECT_EQ(scalar("SELECT status || '|' || error_message FROM single_frame_tasks WHERE id = 't-interrupted'"),
            "failed|应用重启导致任务中断");
  EXPECT_EQ(scalar("SELECT status || '|' || error_message FROM single_frame_tasks WHERE id = 't-unnamed'"),
            "failed|应用重启导致任务中断");
  EXPECT_EQ(scalar("SELECT status FROM single_frame_tasks WHERE id = 't-elsewhere'"), "failed");
  EXPECT_EQ(scalar("SELECT status FROM single_frame_tasks WHERE id = 't-delivered'"), "completed");
  EXPECT_EQ(scalar("SELECT status FROM single_frame_tasks WHERE id = 't-other'"), "generating");
  EXPECT_EQ(entries(), (std::set<std::string>{"t-elsewhere owed", "t-interrupted owed", "t-other open"}));
  EXPECT_FALSE(journal_holds_token());
  EXPECT_TRUE(refunds().empty());

  // A log-in for the server (as the user typed it) refunds what is owed there, once; a second one finds nothing.
  hand_log_in(" " + sim_->url() + "/ ");
  hand_log_in(sim_->url());
  EXPECT_EQ(refunds(), (std::map<std::string, int>{{interrupted, 1}}));
  EXPECT_TRUE(sim_->control("GET", "/__sim/tasks/" + interrupted)["refunded"].get<bool>());
  EXPECT_FALSE(sim_->control("GET", "/__sim/tasks/" + delivered)["refunded"].get<bool>());
  EXPECT_FALSE(sim_->control("GET", "/__sim/tasks/" + other_kind)["refunded"].get<bool>());
  EXPECT_EQ(entries(), (std::set<std::string>{"t-elsewhere owed", "t-other open"}));

  // No answer from the other server: its charge stays owed, there for the next log-in.
  hand_log_in(kDeadServer);
  EXPECT_EQ(entries(), (std::set<std::string>{"t-elsewhere owed", "t-other open"}));

  // A second start: nothing left is this recovery's to settle again.
  single_frame::recover_interrupted_billed_runs(tc.core);
  EXPECT_EQ(entries(), (std::set<std::string>{"t-elsewhere owed", "t-other open"}));
  EXPECT_EQ(scalar("SELECT status FROM single_frame_tasks WHERE id = 't-other'"), "generating");
  EXPECT_EQ(refunds(), (std::map<std::string, int>{{interrupted, 1}}));
}

// Log-ins that race each take a charge or nothing: every charge is asked back once. A refund the server refuses
// is settled all the same (asking again would get the same answer); a start finds a refund the process died in
// owed again.
TEST_F(InterruptedChargesTest, OwedRefundsGoOutOnceWhateverTheServerAnswers) {
  std::vector<std::string> charges;
  for (int i = 0; i < 4; ++i) {
    charges.push_back(charge());
    journal_entry(std::string(single_frame::kChargeKind), "t-" + std::to_string(i), charges.back());
  }
  write_text_file(journal() / ".refunding-charge-died.json", Value{{"kind", std::string(single_frame::kChargeKind)},
                                                                   {"owner_id", "t-died"},
                                                                   {"server", sim_->url()},
                                                                   {"owed", true},
                                                                   {"cloud_task_id", "task-died"}}
                                                                 .dump());
  single_frame::recover_interrupted_billed_runs(tc.core);
  EXPECT_EQ(entries().size(), 5u);
  EXPECT_EQ(entries().count("t-died owed"), 1u);
  sim_->script(Value{{"route", "generate.refund"}, {"status", 409}, {"json", {{"detail", "refused"}}}});
  sim_->clear_log();

  std::vector<std::future<void>> racing;
  for (int i = 0; i < 3; ++i) racing.push_back(start_refunds(sim_->url()));
  for (auto& f : racing) f.get();
  EXPECT_TRUE(entries().empty());
  std::map<std::string, int> once{{"task-died", 1}};
  for (const auto& c : charges) once[c] = 1;
  EXPECT_EQ(refunds(), once);
}

// A run that ends on its own settles its entry on every path: nothing is left for the next start.
TEST_F(InterruptedChargesTest, SettledRunsLeaveNoEntry) {
  sim_->script(Value{{"route", "ai521.submit"}, {"status", 500}, {"text", "down"}});
  EXPECT_EQ(run(input(Value{{"backend", "ai521_async"}})).status, "failed");  // refunded
  EXPECT_EQ(run(input(Value{{"backend", "ai521_async"}})).status, "completed");
  sim_->script(Value{{"route", "generate.billing"}, {"status", 402}, {"json", {{"detail", "积分不足"}}}});
  EXPECT_EQ(run(input(Value{{"backend", "ai521_async"}})).status, "failed");  // never billed
  EXPECT_TRUE(names_in(journal()).empty());
  EXPECT_EQ(count("generate.refund"), 1u);
}

}  // namespace
}  // namespace marlix::testing
