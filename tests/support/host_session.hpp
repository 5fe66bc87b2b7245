#pragma once
// What a test of the browser host against the simulator needs beside the host: the environment that points the
// direct route at the simulator, and the page's event socket.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>

#include "browser_host.hpp"
#include "json/value.hpp"

namespace marlix::testing {

// MARLIX_{KEY} for every direct-route setting the simulator reports (its own server address excepted).
inline std::map<std::string, std::string> simulator_direct_route_env(const json::Value& settings) {
  std::map<std::string, std::string> env;
  for (const auto& [key, value] : settings.items()) {
    if (key == "cloud_server") continue;
    std::string name = "MARLIX_";
    for (char c : key) name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    env[name] = value.get<std::string>();
  }
  return env;
}

// The page's event socket: every frame, as text, in arrival order, handed to `on_frame` on the reader thread.
class HostEventSocket {
 public:
  HostEventSocket(const BrowserHost& host, std::function<void(const std::string&)> on_frame)
      : ws_(io_), on_frame_(std::move(on_frame)) {
    boost::asio::ip::tcp::resolver resolver(io_);
    boost::asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(host.port())));
    ws_.handshake("127.0.0.1:" + std::to_string(host.port()), "/ipc/events?token=" + host.token());
    reader_ = std::thread([this] {
      for (;;) {
        boost::beast::flat_buffer buffer;
        boost::beast::error_code ec;
        ws_.read(buffer, ec);
        if (ec) return;
        on_frame_(boost::beast::buffers_to_string(buffer.data()));
      }
    });
  }
  HostEventSocket(const HostEventSocket&) = delete;
  HostEventSocket& operator=(const HostEventSocket&) = delete;
  ~HostEventSocket() {
    boost::beast::error_code ec;
    ws_.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    reader_.join();
  }

 private:
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  std::function<void(const std::string&)> on_frame_;
  std::thread reader_;
};

}  // namespace marlix::testing
