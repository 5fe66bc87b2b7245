// The start's settlement of the charges that single-frame runs left open in the journal: what it refunds, what it
// fails, what it leaves, and that a second start finds nothing more to do.
#include <sys/inotify.h>

#include <map>

#include "folder_watch.hpp"
#include "generation_run/charge_journal.hpp"
#include "http_client.hpp"
#include "single_frame/billing.hpp"
#include "single_frame/interrupted_runs.hpp"
#include "single_frame/run_support.hpp"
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

  void journal_entry(const std::string& kind, const std::string& owner, std::optional<std::string> cloud_task_id) {
    auto entry = gr::JournalEntry::open(journal(), gr::OpenCharge{kind, owner, sim_->url(), kDemoToken, {}});
    ASSERT_TRUE(entry) << entry.error();
    if (cloud_task_id) {
      ASSERT_TRUE(entry->record_task_id(*cloud_task_id));
    }
  }

  std::map<std::string, int> refunds() {
    std::map<std::string, int> out;
    for (const auto& r : sim_->log({{"route", "generate.refund"}})) ++out[r["json"]["task_id"].get<std::string>()];
    return out;
  }
};

TEST_F(InterruptedChargesTest, EachOpenChargeIsSettledOnceByWhatItsRunLeft) {
  const std::string interrupted = charge();
  const std::string delivered = charge();
  const std::string other_kind = charge();
  task("t-interrupted", "generating");
  task("t-delivered", "completed");
  task("t-unnamed", "generating");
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
  // Killed while generating; killed after the candidate landed but before the entry went; killed between the
  // billing request and its reply being written down; another run's kind of entry; an entry cut while first written.
  journal_entry(std::string(single_frame::kChargeKind), "t-interrupted", interrupted);
  journal_entry(std::string(single_frame::kChargeKind), "t-delivered", delivered);
  journal_entry(std::string(single_frame::kChargeKind), "t-unnamed", std::nullopt);
  journal_entry("another_run", "t-other", other_kind);
  write_text_file(journal() / "charge-cut.json", R"({"kind":"single_f)");
  sim_->clear_log();

  single_frame::recover_interrupted_billed_runs(tc.core);
  // Set-up has settled the tasks when it returns; the refunds follow on their own.
  EXPECT_EQ(scalar("SELECT status || '|' || error_message FROM single_frame_tasks WHERE id = 't-interrupted'"),
            "failed|应用重启导致任务中断");
  EXPECT_EQ(scalar("SELECT status || '|' || error_message FROM single_frame_tasks WHERE id = 't-unnamed'"),
            "failed|应用重启导致任务中断");
  EXPECT_EQ(scalar("SELECT status FROM single_frame_tasks WHERE id = 't-delivered'"), "completed");
  EXPECT_EQ(scalar("SELECT status FROM single_frame_tasks WHERE id = 't-other'"), "generating");
  sim_->wait_for({{"route", "generate.refund"}, {"done", "1"}}, 1);
  FolderWatch watch;
  ASSERT_TRUE(watch.add(journal(), IN_DELETE));
  ASSERT_TRUE(watch.wait_until([&] { return names_in(journal()).size() == 1; })) << names_in(journal()).size();
  EXPECT_EQ(refunds(), (std::map<std::string, int>{{interrupted, 1}}));
  EXPECT_TRUE(sim_->control("GET", "/__sim/tasks/" + interrupted)["refunded"].get<bool>());
  EXPECT_FALSE(sim_->control("GET", "/__sim/tasks/" + delivered)["refunded"].get<bool>());

  // A second start: only the other kind's entry is left, and it is not this recovery's to settle.
  single_frame::recover_interrupted_billed_runs(tc.core);
  EXPECT_EQ(names_in(journal()).size(), 1u);
  EXPECT_EQ(refunds(), (std::map<std::string, int>{{interrupted, 1}}));
  EXPECT_EQ(scalar("SELECT status FROM single_frame_tasks WHERE id = 't-other'"), "generating");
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
