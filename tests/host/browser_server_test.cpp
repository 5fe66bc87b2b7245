// The host's server at its connection cap, driven in this process with commands whose answers the test holds
// back: callers whose requests are in get their answers, silent connections make room, kept connections are told
// to go in their responses rather than closed under their clients, and callers beyond a full house of busy
// connections are let in rather than turned away. An answer written in pieces goes out as their one text.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "json/object_writer.hpp"
#include "json/writer.hpp"
#include "shell/browser/server.hpp"
#include "sockets.hpp"

namespace marlix::testing {
namespace {

using namespace std::chrono_literals;
using browser_host::Server;
using browser_host::ServerOptions;

constexpr auto kPatience = 20s;  // only ever reached when the host fails

// The text "pieces" answers: an array of `count` texts, written in pieces as a listing is.
json::Written pieces_text(std::int64_t count) {
  json::Written out;
  {
    json::ArrayWriter array(out);
    for (std::int64_t i = 0; i < count; ++i) {
      array.next() +=
          json::quote("第" + std::to_string(i) + "项 " + std::string(static_cast<std::size_t>(i % 1000), '*'));
    }
  }
  return out;
}

// "hold" keeps its answer until the test gives it; "block" also stalls the server's thread until released;
// "pieces" answers pieces_text of its "count"; any other command answers at once. Every other answer is the
// call's arguments.
class Commands {
 public:
  void handle(std::string name, commands::Payload args, std::function<void(commands::WrittenAnswer)> respond) {
    if (name == "pieces") return respond({true, pieces_text((*args.json)["count"].get<std::int64_t>()), {}});
    commands::WrittenAnswer answer{true, json::Written(json::write(*args.json)), {}};
    if (name != "hold" && name != "block") return respond(std::move(answer));
    std::unique_lock lock(mutex_);
    held_.push_back([respond = std::move(respond), answer = std::move(answer)] { respond(answer); });
    most_held_ = std::max(most_held_, held_.size());
    changed_.notify_all();
    if (name == "block") {
      blocking_ = true;
      changed_.notify_all();
      changed_.wait_for(lock, kPatience, [&] { return !blocking_; });
    }
  }

  bool wait_until_held(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return held_.size() >= n; });
  }
  bool wait_until_blocking() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return blocking_; });
  }
  void unblock() {
    std::lock_guard lock(mutex_);
    blocking_ = false;
    changed_.notify_all();
  }
  // Answers the call held longest; false when none came within the patience.
  bool answer_oldest() {
    std::function<void()> answer;
    {
      std::unique_lock lock(mutex_);
      if (!changed_.wait_for(lock, kPatience, [&] { return !held_.empty(); })) return false;
      answer = std::move(held_.front());
      held_.pop_front();
    }
    answer();
    return true;
  }
  std::size_t most_held() {
    std::lock_guard lock(mutex_);
    return most_held_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> held_;
  std::size_t most_held_ = 0;
  bool blocking_ = false;
};

struct Fixture {
  explicit Fixture(std::size_t cap)
      : server(
            [&] {
              ServerOptions o;
              o.token = "secret";
              o.max_connections = cap;
              return o;
            }(),
            [this](std::string name, commands::Payload args, std::function<void(commands::WrittenAnswer)> respond) {
              commands.handle(std::move(name), std::move(args), std::move(respond));
            }) {
    auto bound = server.start();
    if (!bound) throw std::runtime_error(bound.error());
    port = *bound;
  }

  // A command request that keeps its connection open.
  std::string call(const std::string& command, const std::string& args) const {
    return http_head("POST", "/ipc/" + command, "127.0.0.1:" + std::to_string(port),
                     {"Authorization: Bearer secret", "Content-Type: application/json",
                      "Content-Length: " + std::to_string(args.size())}) +
           args;
  }

  Commands commands;
  Server server;
  std::uint16_t port = 0;
};

// The next response on `c`, taken out of what is pending; status 0 when none came whole.
struct Response {
  int status = 0;
  std::string head;
  std::string body;
};
Response next_response(RawConnection& c) {
  std::size_t head_end = 0, total = 0;
  const auto whole = [&](const std::string& s) {
    head_end = s.find("\r\n\r\n");
    if (head_end == std::string::npos) return false;
    const auto length = s.find("Content-Length: ");
    if (length == std::string::npos || length > head_end) return false;
    total = head_end + 4 + std::stoul(s.substr(length + 16));
    return s.size() >= total;
  };
  c.receive_until(whole);
  if (!whole(c.pending()) || !c.pending().starts_with("HTTP/1.1 ")) return {};
  Response r{std::stoi(c.pending().substr(9, 3)), c.pending().substr(0, head_end),
             c.pending().substr(head_end + 4, total - head_end - 4)};
  c.pending().erase(0, total);
  return r;
}

bool ends_connection(const Response& r) {
  return r.head.find("Connection: close") != std::string::npos;
}

TEST(BrowserServer, FullHouseOfWaitingCallersIsAnsweredAndIdleConnectionsMakeRoom) {
  constexpr std::size_t kCap = 6;
  Fixture f(kCap);
  // Three places taken by connections with nothing to ask: one never said a word, two were answered and kept.
  RawConnection silent(f.port);
  std::vector<RawConnection> kept;
  for (int i = 0; i < 2; ++i) {
    kept.emplace_back(f.port);
    ASSERT_TRUE(kept.back().send(f.call("ping", "{}")));
    const Response r = next_response(kept.back());
    ASSERT_EQ(r.status, 200);
    EXPECT_FALSE(ends_connection(r));
  }

  // A full house of callers whose answers are held, and three more: the silent connection goes to make room, and
  // beyond that the callers come in past the cap; no caller and no kept connection is closed.
  constexpr std::size_t kBeyond = 3;
  std::vector<RawConnection> callers;
  for (std::size_t i = 0; i < kCap + kBeyond; ++i) {
    callers.emplace_back(f.port);
    ASSERT_TRUE(callers.back().send(f.call("hold", R"({"n":)" + std::to_string(i) + "}")));
    ASSERT_TRUE(callers.back().delivered());
  }
  ASSERT_TRUE(f.commands.wait_until_held(kCap + kBeyond));
  EXPECT_EQ(f.commands.most_held(), kCap + kBeyond);
  EXPECT_TRUE(silent.closed_by_peer());

  // The kept connections are answered when they ask again, and told to go while the house is over its cap.
  for (std::size_t i = 0; i < kept.size(); ++i) {
    ASSERT_TRUE(kept[i].send(f.call("ping", R"({"kept":)" + std::to_string(i) + "}")));
    const Response r = next_response(kept[i]);
    EXPECT_EQ(r.body, R"({"ok":true,"value":{"kept":)" + std::to_string(i) + "}}") << i;
    EXPECT_TRUE(ends_connection(r)) << i;
  }

  // Every caller is answered; the first answers end their connections until the house is back at its cap, and
  // the rest keep theirs.
  for (std::size_t i = 0; i < callers.size(); ++i) ASSERT_TRUE(f.commands.answer_oldest()) << i;
  for (std::size_t i = 0; i < callers.size(); ++i) {
    const Response r = next_response(callers[i]);
    EXPECT_EQ(r.status, 200) << i;
    EXPECT_EQ(r.body, R"({"ok":true,"value":{"n":)" + std::to_string(i) + "}}") << i;
    EXPECT_EQ(ends_connection(r), i < kBeyond) << i << "\n" << r.head;
  }
  for (std::size_t i = 0; i < kBeyond; ++i) EXPECT_TRUE(callers[i].closed_by_peer()) << i;

  // A newcomer at a cap taken by kept connections comes in beyond it and is told to go with its answer; the kept
  // connections are still there for their next requests.
  RawConnection after(f.port);
  ASSERT_TRUE(after.send(f.call("ping", "{}")));
  const Response r = next_response(after);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(ends_connection(r)) << r.head;
  for (std::size_t i = kBeyond; i < callers.size(); ++i) {
    ASSERT_TRUE(callers[i].send(f.call("ping", R"({"again":)" + std::to_string(i) + "}")));
    const Response again = next_response(callers[i]);
    EXPECT_EQ(again.body, R"({"ok":true,"value":{"again":)" + std::to_string(i) + "}}") << i;
    EXPECT_FALSE(ends_connection(again)) << i;
  }
}

TEST(BrowserServer, SilentConnectionsMakeRoomOnlyOnceANewerOneHasSpoken) {
  Fixture f(2);
  RawConnection busy(f.port);
  ASSERT_TRUE(busy.send(f.call("hold", R"({"who":"busy"})")));
  ASSERT_TRUE(f.commands.wait_until_held(1));

  // Opened and not yet written on, as a client opens several connections before it writes on each: none has
  // spoken after them, so they stay, beyond the cap, and the first of them is answered when it writes.
  std::vector<RawConnection> opened;
  for (int i = 0; i < 3; ++i) opened.emplace_back(f.port);
  ASSERT_TRUE(opened[0].send(f.call("ping", R"({"who":"late"})")));
  const Response late = next_response(opened[0]);
  EXPECT_EQ(late.body, R"({"ok":true,"value":{"who":"late"}})");
  EXPECT_TRUE(ends_connection(late));

  // A newer connection speaks: the silent ones older than it go until the house is back within its cap.
  RawConnection newer(f.port);
  ASSERT_TRUE(newer.send(f.call("ping", R"({"who":"newer"})")));
  EXPECT_TRUE(opened[1].closed_by_peer());
  EXPECT_TRUE(opened[2].closed_by_peer());
  const Response answer = next_response(newer);
  EXPECT_EQ(answer.body, R"({"ok":true,"value":{"who":"newer"}})");
  EXPECT_FALSE(ends_connection(answer));
  ASSERT_TRUE(f.commands.answer_oldest());
  EXPECT_EQ(next_response(busy).body, R"({"ok":true,"value":{"who":"busy"}})");
}

TEST(BrowserServer, ARequestSentOnAKeptConnectionBeforeTheServerReadsItIsAnswered) {
  Fixture f(2);
  RawConnection kept(f.port);
  ASSERT_TRUE(kept.send(f.call("ping", "{}")));
  ASSERT_EQ(next_response(kept).status, 200);

  // While the server's thread is stalled, a new caller arrives first and then the kept connection sends its next
  // request: when the server looks for room for the newcomer, that request is in the socket, not yet read (or,
  // in the same pass, read and not yet handled), and every place is busy, so the newcomer comes in beyond the cap.
  RawConnection blocker(f.port);
  ASSERT_TRUE(blocker.send(f.call("block", R"({"who":"blocker"})")));
  ASSERT_TRUE(f.commands.wait_until_blocking());
  RawConnection newcomer(f.port);
  ASSERT_TRUE(newcomer.connected());
  ASSERT_TRUE(newcomer.send(f.call("ping", R"({"who":"newcomer"})")));
  ASSERT_TRUE(kept.send(f.call("hold", R"({"who":"kept"})")));
  ASSERT_TRUE(kept.delivered());
  f.commands.unblock();

  ASSERT_TRUE(f.commands.wait_until_held(2));
  ASSERT_TRUE(f.commands.answer_oldest());
  ASSERT_TRUE(f.commands.answer_oldest());
  const Response kept_answer = next_response(kept);
  EXPECT_EQ(kept_answer.status, 200);
  EXPECT_EQ(kept_answer.body, R"({"ok":true,"value":{"who":"kept"}})");
  EXPECT_EQ(next_response(blocker).status, 200);
  const Response newcomer_answer = next_response(newcomer);
  EXPECT_EQ(newcomer_answer.status, 200);
  EXPECT_EQ(newcomer_answer.body, R"({"ok":true,"value":{"who":"newcomer"}})");
}

// An answer of megabytes written in pieces reaches the caller as the one text of its pieces, in its envelope over
// HTTP and in its reply frame over the event socket.
TEST(BrowserServer, AnAnswerWrittenInPiecesArrivesAsOneText) {
  Fixture f(4);
  const std::string args = R"({"count":6000})";
  const json::Written written = pieces_text(6000);
  ASSERT_GT(written.pieces().size(), 2u);

  RawConnection http(f.port);
  ASSERT_TRUE(http.send(f.call("pieces", args)));
  const Response r = next_response(http);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body == R"({"ok":true,"value":)" + written.text() + "}") << r.body.size();

  namespace websocket = boost::beast::websocket;
  boost::asio::io_context io;
  websocket::stream<boost::asio::ip::tcp::socket> ws(io);
  ws.next_layer().connect({boost::asio::ip::make_address_v4("127.0.0.1"), f.port});
  ws.handshake("127.0.0.1:" + std::to_string(f.port), "/ipc/events?token=secret");
  ws.read_message_max(64u << 20);
  ws.write(boost::asio::buffer(std::string(R"({"id":7,"cmd":"pieces","args":)") + args + "}"));
  boost::beast::flat_buffer frame;
  ws.read(frame);
  EXPECT_TRUE(boost::beast::buffers_to_string(frame.data()) ==
              R"({"reply":7,"ok":true,"value":)" + written.text() + "}");
}

}  // namespace
}  // namespace marlix::testing
