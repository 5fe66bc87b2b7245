/*
 * Moves the journal's file work to the blocking pool and settles a charge in a fixed order:
 * refund, release of the held cost, removal of the entry. An entry starts in journal_charge, gets
 * its task id in journal_task_id, and is then handed to a BilledTask, which drops it on settling.
 */
#include "generation_run/billed_task.hpp"

#include "runtime/runtime.hpp"

namespace marlix::generation_run {

namespace asio = boost::asio;

BilledTask::BilledTask(runtime::Runtime& rt, std::optional<std::string> cloud_task_id,
                       std::optional<double> credits_cost, RunControl::CostReservation held, JournalEntry entry,
                       RefundRequest refund)
    : runtime_(&rt),
      cloud_task_id_(std::move(cloud_task_id)),
      credits_cost_(credits_cost),
      held_(std::move(held)),
      entry_(std::move(entry)),
      refund_(std::move(refund)) {}

asio::awaitable<void> BilledTask::settle(Settlement how) {
  if (settled_) co_return;
  // Set before the first wait, so a second call that arrives while the refund is pending returns
  // at once and cannot ask for it again.
  settled_ = true;
  if (how == Settlement::Undelivered && refund_) co_await refund_(cloud_task_id_);
  held_.release();
  if (runtime_ != nullptr) co_await drop_journal_entry(*runtime_, std::move(entry_));
}

asio::awaitable<Result<JournalEntry>> journal_charge(runtime::Runtime& rt, const std::optional<fs::path>& folder,
                                                     OpenCharge charge) {
  if (!folder) co_return JournalEntry();
  auto make_entry = [&folder, &charge] { return JournalEntry::open(*folder, std::move(charge)); };
  co_return co_await runtime::blocking(rt, make_entry);
}

asio::awaitable<Status> journal_task_id(runtime::Runtime& rt, JournalEntry& entry, std::string cloud_task_id) {
  // An empty entry counts as success, so callers need no special case for runs without a journal.
  if (entry.empty()) co_return ok();
  auto record = [&entry, &cloud_task_id] { return entry.record_task_id(std::move(cloud_task_id)); };
  co_return co_await runtime::blocking(rt, record);
}

asio::awaitable<void> drop_journal_entry(runtime::Runtime& rt, JournalEntry entry) {
  if (entry.empty()) co_return;
  auto remove = [&entry] {
    entry.remove();
    return true;
  };
  co_await runtime::blocking(rt, remove);
}

}  // namespace marlix::generation_run
