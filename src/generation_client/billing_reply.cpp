#include "generation_client/billing_reply.hpp"

#include <set>

#include "json/record.hpp"
#include "net/fetch.hpp"

namespace marlix::billing {

namespace {

// Drops a character the cut split in two, so that the text stays valid UTF-8.
void cut_at_char_boundary(std::string& s) {
  const std::size_t n = s.size();
  for (std::size_t back = 1; back <= 4 && back <= n; ++back) {
    const auto byte = static_cast<unsigned char>(s[n - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t want = byte < 0x80 ? 1 : (byte & 0xE0) == 0xC0 ? 2 : (byte & 0xF0) == 0xE0 ? 3 : 4;
    if (want > back) s.resize(n - back);
    return;
  }
}

}  // namespace

Status read_billing_task_response(const json::Node& node, GenerateTaskResponse& out) {
  // Any member twice, not only the two read: a reply that says two things is not trusted with a charge.
  if (node.kind == json::Node::Kind::Object) {
    std::set<std::string_view> keys;
    for (const auto& m : node.members) {
      if (!keys.insert(m.key).second) return fail(json::at_position("duplicate field `" + m.key + "`", m.key_end));
    }
  }
  json::RecordReader reader("GenerateTaskResponse");
  reader.field("task_id", out.task_id).field("credits_cost", out.credits_cost);
  return reader.read(node);
}

Result<GenerateTaskResponse> parse_billing_task_response(std::string_view body) {
  std::size_t consumed = 0;
  auto node = json::parse_node_prefix(body, consumed);
  if (!node) return fail(node.error());
  GenerateTaskResponse out;
  if (auto st = read_billing_task_response(*node, out); !st) return fail(st.error());
  if (auto end = json::expect_end(body, consumed); !end) return fail(end.error());
  return out;
}

namespace {

boost::asio::awaitable<Result<BillingReply>> send_billed(net::HttpClient& client, net::Request request,
                                                         std::chrono::milliseconds timeout, bool read_success_body) {
  request.fresh_connection = true;
  request.timeout = timeout;
  auto stream = co_await net::open_stream(client, std::move(request));
  if (!stream) co_return fail(std::move(stream.error()));
  BillingReply reply;
  reply.status = stream->status();
  const bool bounded = !reply.is_success();
  if (!bounded && !read_success_body) co_return reply;  // dropping the stream closes its connection
  for (;;) {
    auto piece = co_await stream->next_chunk();
    if (!piece) {
      reply.body_error = std::move(piece.error());
      break;
    }
    if (!*piece) break;
    reply.body += **piece;
    if (bounded && reply.body.size() >= kFailedReplyReadLimit) {
      // The rest is never read: the stream is dropped, which closes its connection.
      reply.body.resize(kFailedReplyReadLimit);
      cut_at_char_boundary(reply.body);
      break;
    }
  }
  co_return reply;
}

}  // namespace

boost::asio::awaitable<Result<BillingReply>> send_billing_request(net::HttpClient& client, net::Request request,
                                                                  std::chrono::milliseconds timeout) {
  co_return co_await send_billed(client, std::move(request), timeout, true);
}

boost::asio::awaitable<Result<BillingReply>> send_refund_request(net::HttpClient& client, net::Request request,
                                                                 std::chrono::milliseconds timeout) {
  co_return co_await send_billed(client, std::move(request), timeout, false);
}

}  // namespace marlix::billing
