#pragma once
// What the billing of a direct-route generation shares between the batch and the single-frame run: the reader of
// the server's reply to a billing request, and the exchange itself for billing and refund requests (a fresh
// connection, a bounded read of a failed reply).
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "json/node.hpp"
#include "net/client.hpp"
#include "net/http.hpp"
#include "support/result.hpp"

namespace marlix::billing {

// The billing form of the server's task reply. A missing key and JSON null both read as absent.
struct GenerateTaskResponse {
  std::optional<std::string> task_id;  // a JSON string only
  std::optional<double> credits_cost;  // a JSON number only, any sign
};

// An object (other keys skipped whatever their value, a key given twice refused) or an array of exactly the two
// values in that order.
Status read_billing_task_response(const json::Node& node, GenerateTaskResponse& out);
// The whole reply body as one such value; only space, tab, LF and CR may follow it.
Result<GenerateTaskResponse> parse_billing_task_response(std::string_view body);

// A failed reply is read up to this many bytes: its text only goes into an error message and a log line.
inline constexpr std::size_t kFailedReplyReadLimit = 64 * 1024;

struct BillingReply {
  long status = 0;
  std::string body;                       // whole for 2xx; at most kFailedReplyReadLimit bytes otherwise
  std::optional<std::string> body_error;  // the body could not be read
  bool is_success() const { return status >= 200 && status <= 299; }
};

// Sends a billed request (billing or refund) on a fresh connection: libcurl silently sends a request again when a
// reused connection dies before the reply, which would charge twice. `timeout` covers the whole exchange; running
// out of it is a failure like a request that got no reply. A failed reply's body is cut at a character boundary.
boost::asio::awaitable<Result<BillingReply>> send_billing_request(net::HttpClient& client, net::Request request,
                                                                  std::chrono::milliseconds timeout);

// The same for a refund, except that a 2xx reply ends the exchange at its head: the refund is done whatever the
// body says (204 and an empty 200 included), and a body that stalls or breaks cannot turn it into a failure.
boost::asio::awaitable<Result<BillingReply>> send_refund_request(net::HttpClient& client, net::Request request,
                                                                 std::chrono::milliseconds timeout);

}  // namespace marlix::billing
