#pragma once
// A charge on the maker's server from its billing to its one settlement. The run that billed holds it: its cost
// counts in the running cost while the generation runs, its journal entry lets the next start give it back when
// the process dies first, and it ends in exactly one settlement, which refunds at most once.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>

#include "generation_run/charge_journal.hpp"
#include "run_control/run_control.hpp"
#include "support/result.hpp"

namespace marlix::runtime {
class Runtime;
}

namespace marlix::generation_run {

enum class Settlement {
  Delivered,    // the run used what was billed: the bill stands
  Undelivered,  // the run cannot deliver: the bill is asked back
  Abandoned,    // the user stopped the run knowing the charge stands: nothing is asked back
};

// Each run's own refund request, with its own texts and log lines; it never fails its caller. The id is absent
// when the charge was never named (the run's refund decides what that means).
using RefundRequest = std::function<boost::asio::awaitable<void>(std::optional<std::string> cloud_task_id)>;

class BilledTask {
 public:
  // Nothing billed: settling does nothing.
  BilledTask() = default;
  // A charge the run's billing opened: `held` is its share of the running cost, `entry` its journal entry (empty
  // when the run keeps its charges elsewhere, or when the entry could not be written).
  BilledTask(runtime::Runtime& rt, std::optional<std::string> cloud_task_id, std::optional<double> credits_cost,
             RunControl::CostReservation held, JournalEntry entry, RefundRequest refund);
  BilledTask(BilledTask&&) noexcept = default;
  BilledTask& operator=(BilledTask&&) noexcept = default;
  BilledTask(const BilledTask&) = delete;
  BilledTask& operator=(const BilledTask&) = delete;
  // Never settled (the run's coroutine was dropped with the process going down): the cost is released and the
  // journal entry stays, so that the next start settles it as an interrupted run's charge.
  ~BilledTask() = default;

  const std::optional<std::string>& cloud_task_id() const { return cloud_task_id_; }
  const std::optional<double>& credits_cost() const { return credits_cost_; }
  bool settled() const { return settled_; }
  // A charge was opened and is not settled yet.
  bool open() const { return runtime_ != nullptr && !settled_; }

  // The generation has ended: the cost leaves the running cost (settling does it too, after any refund).
  void end_generation() { held_.release(); }

  // The first call settles; any later one does nothing. The journal entry goes after the refund has ended.
  boost::asio::awaitable<void> settle(Settlement how);

 private:
  runtime::Runtime* runtime_ = nullptr;
  std::optional<std::string> cloud_task_id_;
  std::optional<double> credits_cost_;
  RunControl::CostReservation held_;
  JournalEntry entry_;
  RefundRequest refund_;
  bool settled_ = false;
};

// Writes the entry of a charge about to be made, before its billing request goes out (on the blocking pool). No
// folder: an empty entry. A failure is the system's text; the caller decides whether to bill without a record.
boost::asio::awaitable<Result<JournalEntry>> journal_charge(runtime::Runtime& rt, const std::optional<fs::path>& folder,
                                                            OpenCharge charge);

// Names the billed task in the entry before the charge is used.
boost::asio::awaitable<Status> journal_task_id(runtime::Runtime& rt, JournalEntry& entry, std::string cloud_task_id);

// A charge that turned out not to exist (the billing failed) or that the billing settled itself.
boost::asio::awaitable<void> drop_journal_entry(runtime::Runtime& rt, JournalEntry entry);

}  // namespace marlix::generation_run
