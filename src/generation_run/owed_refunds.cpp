/*
 * Sends the refunds that earlier runs left owed, in the background of the command that supplies a
 * log-in. The starter turns away calls with nothing to do and spawns a coroutine, which takes the
 * matching charges out of the journal on the blocking pool and then requests them one after
 * another. The outcome of each request settles its journal entry before the next one goes out: any
 * answer removes the entry, and no answer puts it back.
 */
#include "generation_run/owed_refunds.hpp"

#include <string>
#include <vector>

#include "generation_client/billing_reply.hpp"
#include "generation_run/charge_journal.hpp"
#include "json/builders.hpp"
#include "net/http.hpp"
#include "runtime/runtime.hpp"
#include "support/text.hpp"

namespace marlix::generation_run {

namespace asio = boost::asio;

namespace {

// A refused refund's reply goes into the log up to this many characters.
constexpr std::size_t kLoggedBodyChars = 500;

json::Value charge_fields(const OpenCharge& charge) {
  return json::sorted_object({{"cloud_task_id", json::from_optional_text(charge.cloud_task_id)},
                              {"kind", json::from_text(charge.kind)},
                              {"owner_id", json::from_text(charge.owner_id)}});
}

// True once the server has answered, whatever it said.
asio::awaitable<bool> request_refund(OwedRefundServices& s, const std::string& server, const std::string& token,
                                     const OpenCharge& charge) {
  // A client of its own for each: a billed request never goes out on a connection another one used.
  net::HttpClient client(s.http, s.profile);
  const std::string id(text::trim(charge.cloud_task_id.value_or("")));
  net::Request request = net::post_json(server + "/api/generate/refund", json::Value{{"task_id", id}});
  net::add_bearer(request, token);
  auto reply = co_await billing::send_refund_request(client, std::move(request), s.timeout);
  json::Value fields = charge_fields(charge);
  // False is kept for the case without any reply. An HTTP error status passes on below and counts
  // as an answer, so that charge is not asked for again.
  if (!reply) {
    fields["error"] = json::from_text(reply.error());
    s.diagnostics.record_event("warning", "owed_refund_failed", "refund of an interrupted run's charge failed",
                               std::move(fields));
    co_return false;
  }
  json::Value body;  // null: a 2xx is never read, an unreadable body stays unknown
  if (!reply->is_success() && !reply->body_error) {
    body = json::from_text(text::take_chars(text::lossy_utf8(reply->body), kLoggedBodyChars));
  }
  fields["body"] = std::move(body);
  fields["status"] = json::Value(static_cast<std::int64_t>(reply->status));
  s.diagnostics.record_event(reply->is_success() ? "info" : "warning", "owed_refund_finished",
                             "refund of an interrupted run's charge finished", std::move(fields));
  co_return true;
}

}  // namespace

asio::awaitable<void> refund_owed_charges(OwedRefundServices services, std::string server, std::string token) {
  // The request path is appended straight to this address, so a slash left at its end would be
  // doubled.
  server = normalised_server(server);
  token = std::string(text::trim(token));
  if (!services.journal || server.empty() || token.empty()) co_return;
  auto take = [&services, &server] { return take_owed_charges(*services.journal, server); };
  std::vector<RecordedCharge> taken = co_await runtime::blocking(services.runtime, take);
  // One at a time: a charge that gets no answer is put back, and the loop still goes on to the
  // next.
  for (const RecordedCharge& charge : taken) {
    const bool answered = co_await request_refund(services, server, token, charge.charge);
    auto settle = [&charge, answered] {
      if (answered) {
        forget_open_charge(charge);
      } else {
        return_owed_charge(charge);
      }
      return true;
    };
    co_await runtime::blocking(services.runtime, settle);
  }
}

void start_owed_refunds(OwedRefundServices services, std::string_view server, std::string_view token) {
  if (!services.journal || normalised_server(server).empty() || text::is_blank(token)) return;
  // Bound before `services` is moved from: the reference names the runtime itself, not the
  // struct's member, so it stays usable afterwards.
  runtime::Runtime& rt = services.runtime;
  // The coroutine outlives this call, so it gets its own strings instead of the caller's views.
  runtime::spawn(rt, refund_owed_charges(std::move(services), std::string(server), std::string(token)), "owed refunds");
}

}  // namespace marlix::generation_run
