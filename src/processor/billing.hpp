#pragma once
// Direct-route billing of a batch item: before each attempt's generation the maker's server opens a billed task,
// and a billed task the item does not use is refunded. Both go out on a fresh connection, so that a dead reused
// connection can never make the client send them twice.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "diagnostics/sink.hpp"
#include "generation_client/billing_reply.hpp"
#include "net/client.hpp"
#include "processor/item_task.hpp"
#include "support/result.hpp"

namespace marlix::processor {

// A billing that gets no whole reply in this time counts as one that got none (retried); a refund that does is
// logged as failed and the item goes on.
inline constexpr std::chrono::seconds kBillingTimeout{120};
inline constexpr std::chrono::seconds kRefundTimeout{60};
// A refused refund's reply goes into the log up to this many characters.
inline constexpr std::size_t kRefundBodyChars = 500;

inline constexpr std::string_view kRefundMissingCost = "missing_billing_cost";
inline constexpr std::string_view kRefundInvalidCost = "invalid_billing_cost";
inline constexpr std::string_view kRefundStoppedOrFailed = "task_stopped_or_failed";

struct RefundRequest {
  std::optional<std::string> cloud_task_id;
  std::string server;  // as the run gave it: nothing trimmed or added
  std::string token;
  std::string reason;
};

// Ends when the request has ended one way or the other; every outcome only goes to the diagnostics log.
boost::asio::awaitable<void> request_batch_refund(DiagnosticsSink& diagnostics, net::HttpClient& client,
                                                  RefundRequest request);

enum class BillingEnd { Billed, Retryable, Final, Stopped };

// What a billing reply means for the item, decided before anything is counted or refunded.
struct BillingDecision {
  BillingEnd end = BillingEnd::Retryable;
  std::string text;                          // the failure's text
  std::string task_id;                       // trimmed: the billed task, or the one to refund
  double credits_cost = 0;                   // when billed
  std::optional<std::string> refund_reason;  // a named task that must be refunded before the final failure
};
BillingDecision decide_billing(const Result<billing::BillingReply>& reply);

struct BillingStep {
  BillingEnd end = BillingEnd::Retryable;
  std::string text;  // empty when billed
};

// Billed: the item holds the task as its charge (its row names it, its cost counts in the running cost; asked
// back, it is refunded as "task_stopped_or_failed"). A forced stop abandons the request (its connection is closed)
// and the item holds nothing.
boost::asio::awaitable<BillingStep> create_batch_billing_task(ItemContext& context, const ItemSubject& item,
                                                              std::uint32_t attempt, std::uint32_t retry_count);

}  // namespace marlix::processor
