#pragma once
// What a reply to a billing request says, read once for every run that bills. Each run then puts the reading in
// its own words and decides what it does next (the batch retries some, the single-frame run none), from a table
// of its own.
#include <optional>
#include <string>

#include "generation_client/billing_reply.hpp"
#include "support/result.hpp"

namespace marlix::generation_run {

enum class BillingVerdict {
  Unreachable,      // no whole reply: `detail` is the client's text
  Refused,          // a status outside 200 to 299: `status`, and `detail` the reply body unless unreadable
  Unreadable,       // a 2xx whose body cannot be read or is no billing reply: `detail` is why
  NoTaskId,         // no task id, or a blank one
  NoCost,           // a task (`task_id`) without a cost: it must be refunded before the run fails
  CostNotPositive,  // a task with a cost of 0 or less (`credits_cost`): refunded first too
  Billed,           // `task_id` and `credits_cost` above 0
};

struct BillingReading {
  BillingVerdict verdict = BillingVerdict::Unreachable;
  long status = 0;
  std::string detail;
  bool body_unreadable = false;  // Refused: the body could not be read
  std::string task_id;           // trimmed
  double credits_cost = 0;
};

BillingReading read_billing_reply(const Result<billing::BillingReply>& reply);

// A reading that names a task the server charged but that no run may use: it is asked back before the failure.
inline bool names_unusable_charge(const BillingReading& r) {
  return r.verdict == BillingVerdict::NoCost || r.verdict == BillingVerdict::CostNotPositive;
}

}  // namespace marlix::generation_run
