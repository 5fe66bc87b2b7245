#include "single_frame_run/interrupted_runs.hpp"

#include <vector>

#include "db/connection.hpp"
#include "db/sqlite.hpp"
#include "generation_run/charge_journal.hpp"
#include "json/builders.hpp"
#include "single_frame_run/billing.hpp"

namespace marlix::single_frame {

namespace {

using generation_run::RecordedCharge;

enum class Settled { Delivered, Interrupted, NotNow };

// One transaction that reads before it writes: IMMEDIATE, so that it never fails on a lock it could have waited for.
Settled settle_task(db::Connection& connection, const generation_run::OpenCharge& charge) {
  auto tx = db::Transaction::begin_immediate(connection);
  if (!tx) return Settled::NotNow;
  if (charge.cloud_task_id) {
    auto stmt = db::Statement::prepare(connection, "SELECT 1 FROM single_frame_candidates WHERE cloud_task_id = ?1");
    if (!stmt || !stmt->bind_all(*charge.cloud_task_id)) return Settled::NotNow;
    auto row = stmt->step();
    if (!row) return Settled::NotNow;
    if (*row) return Settled::Delivered;
  }
  if (!db::run_statement(connection,
                         "UPDATE single_frame_tasks SET status = 'failed', error_message = ?1, "
                         "updated_at = CURRENT_TIMESTAMP WHERE id = ?2 AND status = 'generating'",
                         kInterruptedRunText, charge.owner_id)) {
    return Settled::NotNow;
  }
  if (!tx->commit()) return Settled::NotNow;
  return Settled::Interrupted;
}

}  // namespace

void recover_interrupted_billed_runs(Core& core) {
  const auto folder = generation_run::charge_journal_folder(core.settings.dirs.data);
  if (!folder) return;
  std::vector<RecordedCharge> charges = generation_run::read_open_charges(*folder);
  // An owed charge was settled by an earlier start: it only waits for a log-in.
  std::erase_if(charges, [](const RecordedCharge& r) { return r.charge.kind != kChargeKind || r.charge.owed; });
  if (charges.empty()) return;
  auto connection = db::open_database(core.db);
  if (!connection) return;

  for (RecordedCharge& recorded : charges) {
    const Settled settled = settle_task(*connection, recorded.charge);
    if (settled == Settled::NotNow) continue;
    const bool refund = settled == Settled::Interrupted && recorded.charge.cloud_task_id.has_value();
    core.diagnostics.record_event(
        refund || settled == Settled::Delivered ? "info" : "warning", "single_frame_interrupted_charge",
        "open charge of an interrupted single frame run",
        json::sorted_object({{"cloud_task_id", json::from_optional_text(recorded.charge.cloud_task_id)},
                             {"delivered", settled == Settled::Delivered},
                             {"task_id", json::from_text(recorded.charge.owner_id)}}));
    if (!refund) {
      // Delivered, or a billing whose reply never came back: there is no id the server could refund.
      generation_run::forget_open_charge(recorded);
    } else if (auto marked = generation_run::mark_charge_owed(recorded); !marked) {
      // The entry stays as the run left it: the next start settles it again (the task is already failed).
      core.diagnostics.record_event("warning", "single_frame_charge_journal_failed", "failed to record the open charge",
                                    json::sorted_object({{"error", json::from_text(marked.error())},
                                                         {"task_id", json::from_text(recorded.charge.owner_id)}}));
    }
  }
}

void fail_interrupted_tasks(Core& core) {
  auto connection = db::open_database(core.db);
  if (!connection) return;
  const Status failed = db::run_statement(*connection,
                                          "UPDATE single_frame_tasks SET status = 'failed', error_message = ?1, "
                                          "updated_at = CURRENT_TIMESTAMP WHERE status = 'generating'",
                                          kInterruptedRunText);
  if (!failed) {
    core.diagnostics.record_event("warning", "single_frame_interrupted_tasks_failed",
                                  "failed to fail the single frame tasks of interrupted runs",
                                  json::sorted_object({{"error", json::from_text(failed.error())}}));
  }
}

}  // namespace marlix::single_frame
