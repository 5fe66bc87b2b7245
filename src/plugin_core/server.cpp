// The one translation unit with Beast in the core: it takes the longest to compile, so nothing else includes it.
#include "plugin_core/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <memory>
#include <string>

#include "plugin_core/hooks.hpp"
#include "plugin_core/origin.hpp"
#include "runtime/runtime.hpp"
#include "support/os_error.hpp"

namespace marlix::plugin_core {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::experimental::awaitable_operators::operator||;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using Doorbell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
using WebSocket = websocket::stream<beast::tcp_stream>;

asio::awaitable<bool> cancelled() {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Beast answers pings and the closing handshake while a read is pending; the frames themselves are dropped.
asio::awaitable<void> drop_client_frames(WebSocket& ws) {
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [ec, n] = co_await ws.async_read(buffer, kTuple);
    if (ec) co_return;
  }
}

asio::awaitable<void> forward_hook_messages(WebSocket& ws, HookSubscription& subscription, Doorbell& doorbell) {
  for (;;) {
    auto [ec] = co_await doorbell.async_receive(kTuple);
    if (ec || co_await cancelled()) co_return;
    while (auto received = subscription.try_receive()) {
      // Lost messages are gone; the loop goes on with the oldest one still held.
      if (!received->message) continue;
      // A failed send is dropped; the reading side notices a dead connection and ends the loop.
      co_await ws.async_write(asio::buffer(*received->message), kTuple);
      if (co_await cancelled()) co_return;
    }
  }
}

asio::awaitable<void> refuse(beast::tcp_stream& stream, const http::request<http::string_body>& req,
                             http::status status) {
  http::response<http::string_body> res{status, req.version()};
  res.set(http::field::connection, "close");
  res.prepare_payload();
  co_await http::async_write(stream, res, kTuple);
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<void> serve_plugin_connection(tcp::socket socket, HookChannel channel) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  auto [read_ec, n] = co_await http::async_read(stream, buffer, req, kTuple);
  if (read_ec) co_return;
  const auto origin = req.find(http::field::origin);
  if (origin != req.end() && !is_loopback_origin(std::string_view(origin->value().data(), origin->value().size()))) {
    co_await refuse(stream, req, http::status::forbidden);
    co_return;
  }

  WebSocket ws(std::move(stream));
  // A request that is no upgrade gets Beast's own refusal here and the connection ends.
  auto [accept_ec] = co_await ws.async_accept(req, kTuple);
  if (accept_ec) co_return;
  ws.text(true);

  auto doorbell = std::make_shared<Doorbell>(co_await asio::this_coro::executor, 1);
  // Subscribing after the handshake: nothing broadcast earlier reaches this connection.
  HookSubscription subscription = channel.subscribe([doorbell] { doorbell->try_send(boost::system::error_code{}); });
  co_await (drop_client_frames(ws) || forward_hook_messages(ws, subscription, *doorbell));
}

asio::awaitable<void> run_plugin_server(runtime::Runtime& rt, PluginHub& hub, std::uint16_t port) {
  asio::io_context& io = rt.io();
  tcp::acceptor acceptor(io);
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "Failed to bind plugin WS server: %s\n", os_error_text(ec.value()).c_str());
    std::fflush(stderr);
    co_return;
  }
  const std::uint16_t bound = acceptor.local_endpoint(ec).port();
  hub.bound_port.store(bound);
  std::printf("Plugin WebSocket server listening on 127.0.0.1:%u\n", static_cast<unsigned>(bound));
  // Into a pipe stdout is fully buffered; whoever waits for this line would wait forever.
  std::fflush(stdout);

  const HookChannel channel = hub.channel;
  for (;;) {
    auto [accept_ec, socket] = co_await acceptor.async_accept(asio::make_strand(io), kTuple);
    if (accept_ec == asio::error::would_block || accept_ec == asio::error::try_again) continue;
    if (accept_ec) co_return;
    auto ex = socket.get_executor();
    asio::co_spawn(ex, serve_plugin_connection(tcp::socket(std::move(socket)), channel), [](std::exception_ptr e) {
      if (e) runtime::report_fault("plugin connection", e);
    });
  }
}

}  // namespace

void start_plugin_server(runtime::Runtime& rt, PluginHub& hub, std::uint16_t port) {
  runtime::spawn(rt, run_plugin_server(rt, hub, port), "plugin server");
}

}  // namespace marlix::plugin_core
