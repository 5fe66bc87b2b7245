#pragma once
// What a test of the browser host against the simulator needs beside the host: the environment that points the
// direct route at the simulator, and the page's event socket.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

// The payloads of one event of the page's socket, in arrival order, and a wait for a state of them.
class HostEvents {
 public:
  HostEvents(const BrowserHost& host, std::string name)
      : name_(std::move(name)), socket_(host, [this](const std::string& frame) { add(frame); }) {}

  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  // Every payload so far once `done` holds for them (checked on each arrival), or when `guard` passes without it:
  // a guard against a hang, not a time the test expects.
  std::vector<json::Value> wait_until(const std::function<bool(const std::vector<json::Value>&)>& done,
                                      std::chrono::seconds guard = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, guard, [&] { return done(events_); });
    return events_;
  }

 private:
  void add(const std::string& frame) {
    const json::Value message = json::Value::parse(frame);
    if (message["event"] != name_) return;
    std::lock_guard lock(mutex_);
    events_.push_back(message["payload"]);
    arrived_.notify_all();
  }

  std::string name_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<json::Value> events_;
  HostEventSocket socket_;  // last: its reader thread ends before the events it fills go
};

}  // namespace marlix::testing
