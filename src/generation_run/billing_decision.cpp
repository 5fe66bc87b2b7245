/*
 * Sorts a billing reply into one verdict, checking transport, status, body, task id and cost in
 * that order; the first check that fails decides.
 */
#include "generation_run/billing_decision.hpp"

#include "support/text.hpp"

namespace marlix::generation_run {

namespace {

BillingReading verdict(BillingVerdict v, std::string detail = {}) {
  BillingReading r;
  r.verdict = v;
  r.detail = std::move(detail);
  return r;
}

}  // namespace

BillingReading read_billing_reply(const Result<billing::BillingReply>& reply) {
  if (!reply) return verdict(BillingVerdict::Unreachable, reply.error());
  if (!reply->is_success()) {
    BillingReading r = verdict(BillingVerdict::Refused, reply->body_error ? std::string() : reply->body);
    r.status = reply->status;
    r.body_unreadable = reply->body_error.has_value();
    return r;
  }
  if (reply->body_error) return verdict(BillingVerdict::Unreadable, *reply->body_error);
  auto parsed = billing::parse_billing_task_response(reply->body);
  if (!parsed) return verdict(BillingVerdict::Unreadable, std::move(parsed.error()));
  const std::string id = parsed->task_id ? std::string(text::trim(*parsed->task_id)) : std::string();
  if (id.empty()) return verdict(BillingVerdict::NoTaskId);
  BillingReading r;
  // Set before the cost is looked at, so the NoCost and CostNotPositive readings still name the
  // task to refund.
  r.task_id = id;
  if (!parsed->credits_cost) {
    r.verdict = BillingVerdict::NoCost;
    return r;
  }
  r.credits_cost = *parsed->credits_cost;
  // A cost of 0.5 is Billed, while 0 and -1 are CostNotPositive. A NaN would compare false and
  // land there too.
  r.verdict = r.credits_cost > 0 ? BillingVerdict::Billed : BillingVerdict::CostNotPositive;
  return r;
}

}  // namespace marlix::generation_run
