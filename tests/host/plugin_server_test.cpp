// The plugin hook server with Python's websockets as the plugin: every frame to every plugin in order, client
// frames dropped, ping and close answered, probes and browsers turned away, a stalled plugin losing only its own
// frames, and a port already taken costing only the hooks.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "browser_host.hpp"
#include "child_process.hpp"
#include "http_client.hpp"
#include "json/builders.hpp"
#include "json/reader.hpp"
#include "plugin_core/hooks.hpp"
#include "plugin_core/server.hpp"
#include "test_core.hpp"

namespace marlix::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Built from a folder fixed at compile time, so the script is found whatever folder the tests are
// started in.
const fs::path kPeerScript = fs::path(MARLIX_TESTS_DIR) / "host" / "plugin_peer.py";

// Polls every 5 ms. `done` is asked before the clock, so a condition that already holds succeeds
// at once, and it is asked once more after the last sleep. It may be called many times, so any
// side effect in it must allow for that.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A raw socket: for the requests no WebSocket library would send, and for a plugin that stops reading.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Has to happen before connect, because the receive window offered to the peer depends on it.
    // Zero leaves the system's default size.
    if (receive_buffer) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  // MSG_NOSIGNAL keeps a write to a connection the server has already closed from ending the test
  // process with SIGPIPE.
  void send(std::string_view bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

  // Reads until `n` bytes are buffered; false when the peer closed or the time ran out.
  bool fill(std::size_t n, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Bytes left over from an earlier read count, so this may return without touching the socket.
    // It can also take in more than `n`; the surplus stays in the buffer for the next reader.
    while (buffer_.size() < n) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      // A timeout or an interrupted poll only goes round again, where the time left is worked out
      // anew, so the deadline is not extended.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      const ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
      if (got <= 0) return false;
      buffer_.append(buf, static_cast<std::size_t>(got));
    }
    return true;
  }

  // True once the peer has closed its end (whatever it sent before is read and dropped).
  bool wait_closed(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      // Zero is an orderly close and a negative result an error such as a reset; both count as
      // closed. The bytes go into a local array, so nothing read here reaches `buffer_`.
      if (::recv(fd_, buf, sizeof buf, 0) <= 0) return true;
    }
  }

  // Returns the head without its blank line and removes both from the buffer. Frames that arrived
  // in the same read stay there for `read_message`.
  std::optional<std::string> read_http_head() {
    for (;;) {
      const auto end = buffer_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string head = buffer_.substr(0, end);
        buffer_.erase(0, end + 4);
        return head;
      }
      // Asks for one byte more than is held, which means waiting until anything new arrives, since
      // the length of the head is not known beforehand.
      if (!fill(buffer_.size() + 1)) return std::nullopt;
    }
  }

  // One message from the server (unmasked frames, continuation frames joined): opcode and payload.
  std::optional<std::pair<int, std::string>> read_message() {
    // -1 marks that no frame has come yet. Only the first frame names the type of the message;
    // continuation frames carry opcode 0, which must not replace it.
    std::pair<int, std::string> message{-1, {}};
    for (;;) {
      auto frame = read_frame();
      if (!frame) return std::nullopt;
      if (message.first < 0) message.first = frame->opcode;
      message.second += frame->payload;
      if (frame->fin) return message;
    }
  }

 private:
  struct Frame {
    bool fin = false;
    int opcode = 0;
    std::string payload;
  };

  // Takes one frame off the front of the buffer. Nothing is removed until the whole frame is
  // there, so the header is read in place at fixed offsets.
  std::optional<Frame> read_frame() {
    if (!fill(2)) return std::nullopt;
    const bool fin = (static_cast<unsigned char>(buffer_[0]) & 0x80) != 0;
    const int opcode = static_cast<unsigned char>(buffer_[0]) & 0x0f;
    // The low seven bits are the length, or a marker: 126 means that two length bytes follow and
    // 127 that eight do, highest byte first. For a payload of 16416 bytes the two are 0x40 and
    // 0x20, and the loop gives (0x40 << 8) | 0x20 = 16416.
    std::uint64_t len = static_cast<unsigned char>(buffer_[1]) & 0x7f;
    std::size_t head = 2;
    if (len == 126 || len == 127) {
      const std::size_t ext = len == 126 ? 2 : 8;
      if (!fill(2 + ext)) return std::nullopt;
      len = 0;
      for (std::size_t i = 0; i < ext; ++i) len = (len << 8) | static_cast<unsigned char>(buffer_[2 + i]);
      head += ext;
    }
    if (!fill(head + len)) return std::nullopt;
    Frame frame{fin, opcode, buffer_.substr(head, len)};
    buffer_.erase(0, head + len);
    return frame;
  }

  int fd_ = -1;
  bool connected_ = false;
  // Bytes received but not yet consumed. The head and the frames are both cut from its front, so
  // the head must be read before the first message.
  std::string buffer_;
};

// A complete handshake ending in its blank line. It has no Origin header, so it does not come as a
// request from a web page.
const std::string kUpgradeRequest =
    "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// Runs the hook server inside the test process, on the runtime of a test core. The plugins are
// locals of each test and so are gone before the core is destroyed.
class PluginServer : public ::testing::Test {
 protected:
  PluginServer() {
    plugin_core::start_plugin_server(t.core.runtime, t.core.plugins, t.core.settings.plugin_port);
    // The server starts in the background and `bound_port` stays 0 until it has a port, so the URL
    // can only be built after this wait. It throws because gtest's ASSERT macros cannot be used in
    // a constructor.
    if (!wait_until([&] { return t.core.plugins.bound_port.load() != 0; })) throw std::runtime_error("no server");
    port = t.core.plugins.bound_port.load();
    url = "ws://127.0.0.1:" + std::to_string(port) + "/hooks";
  }

  // Starts the Python plugin with the URL first and the mode after it; what it prints, line by
  // line, is what the tests read.
  std::unique_ptr<ChildProcess> peer(const std::vector<std::string>& args) {
    std::vector<std::string> argv{kPeerScript.string(), url};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<ChildProcess>("/usr/bin/python3", argv, std::map<std::string, std::string>{});
  }

  // Waits instead of looking once, because the count changes while the test runs. A frame sent
  // before a plugin is subscribed does not reach it, so tests call this before they broadcast.
  void expect_subscribers(std::size_t n) {
    EXPECT_TRUE(wait_until([&] { return t.core.plugins.channel.subscriber_count() == n; }))
        << t.core.plugins.channel.subscriber_count() << " subscribers, expected " << n;
  }

  void broadcast(std::string_view event, json::Value data) {
    plugin_core::broadcast_plugin_event(t.core.plugins, event, std::move(data));
  }

  TestCore t;
  std::uint16_t port = 0;
  std::string url;
};

TEST_F(PluginServer, EveryPluginGetsEveryFrameInTheSameOrder) {
  // Sent while nobody is connected. The plugins below must read the first of the 60 frames right
  // after connecting, so this one must be neither kept nor replayed.
  broadcast("hook:before_upload", json::sorted_object({{"task_id", "nobody-listens"}}));
  auto a = peer({"listen"});
  auto b = peer({"listen"});
  ASSERT_EQ(a->read_line(), "connected");
  ASSERT_EQ(b->read_line(), "connected");
  expect_subscribers(2);

  std::vector<std::string> sent;
  // Even numbers give an upload event and odd ones a download event, so a mix-up between the two
  // kinds would show as well as one in the order.
  for (int i = 0; i < 60; ++i) {
    const bool before = i % 2 == 0;
    json::Value data = before ? json::sorted_object({{"local_path", "/图片/" + std::to_string(i) + ".png"},
                                                     {"task_id", "t" + std::to_string(i)}})
                              : json::sorted_object({{"message", "处理完成"}, {"task_id", "t" + std::to_string(i)}});
    // The expected text has to be made first, as the broadcast on the next line moves `data` away.
    sent.push_back(plugin_core::plugin_hook_message(before ? "hook:before_upload" : "hook:after_download", data));
    broadcast(before ? "hook:before_upload" : "hook:after_download", std::move(data));
  }
  for (auto* p : {a.get(), b.get()}) {
    for (const auto& expected : sent) ASSERT_EQ(p->read_line(), "message " + expected);
  }
  // The expected lines come from the program's own formatter, so the loop cannot notice a change
  // of format. This literal, the frame for i = 1, fixes the key order and the unescaped Chinese
  // text.
  EXPECT_EQ(sent[1], R"({"data":{"message":"处理完成","task_id":"t1"},"event":"hook:after_download"})");
}

TEST_F(PluginServer, ClientFramesAreDroppedPingAndCloseAnswered) {
  auto chatter = peer({"chatter"});
  ASSERT_EQ(chatter->read_line(), "pong");
  ASSERT_EQ(chatter->read_line(), "connected");
  auto closer = peer({"close"});
  ASSERT_EQ(closer->read_line(), "connected");
  ASSERT_EQ(closer->read_line(), "closed 1000");
  // Only the chatter is left: the plugin that closed has to be dropped from the count.
  expect_subscribers(1);
  broadcast("hook:after_download", json::sorted_object({{"message", "ok"}, {"task_id", "x"}}));
  EXPECT_EQ(chatter->read_line(), R"(message {"data":{"message":"ok","task_id":"x"},"event":"hook:after_download"})");
}

TEST_F(PluginServer, ProbesAndGarbageEndOnlyTheirOwnConnection) {
  // An ordinary HTTP request without an upgrade gets a proper 400 and not just a closed
  // connection.
  const auto probe = http_request("GET", "http://127.0.0.1:" + std::to_string(port) + "/", {}, {}, 10000);
  EXPECT_EQ(probe.status, 400) << probe.error;
  {
    RawClient garbage(port);
    ASSERT_TRUE(garbage.connected());
    garbage.send("\x16\x03\x01 not http at all\r\n\r\n");
    EXPECT_TRUE(garbage.wait_closed());
  }
  {
    // The blank line that would end the head is missing, and the socket stays open until the end
    // of the block. The later plugin must be served meanwhile, and the unfinished one must not
    // count as a subscriber.
    RawClient half(port);  // a handshake that never finishes stays harmless
    half.send("GET / HTTP/1.1\r\nHost: x\r\n");
    auto later = peer({"listen"});
    ASSERT_EQ(later->read_line(), "connected");
    expect_subscribers(1);
    broadcast("e", json::Value(1));
    EXPECT_EQ(later->read_line(), R"(message {"data":1,"event":"e"})");
  }
}

TEST_F(PluginServer, APageFromElsewhereCannotListenIn) {
  struct Case {
    std::string origin;
    std::string answer;
  };
  // The third origin begins with an allowed address, so comparing only the start would let it in;
  // the host has to match as a whole. The two accepted ones have different ports.
  for (const auto& c : std::vector<Case>{{"https://evil.example", "refused 403"},
                                         {"null", "refused 403"},
                                         {"http://127.0.0.1.evil.example", "refused 403"},
                                         {"http://localhost:5173", "accepted"},
                                         {"http://127.0.0.1:8000", "accepted"}}) {
    auto p = peer({"origin", c.origin});
    EXPECT_EQ(p->read_line(), c.answer) << c.origin << " " << p->drain_stderr();
  }
}

// The stalled plugin reads nothing while 1200 frames of 16 KiB go out; the other plugin keeps up and gets them
// all. When the stalled one reads again it gets what its buffers held and then the newest 128, in order.
TEST_F(PluginServer, AStalledPluginLosesOnlyItsOwnOldestFrames) {
  // A small receive buffer, so that the kernel takes in little for a client that does not read and
  // the server soon has to hold frames back.
  RawClient stalled(port, 4096);
  ASSERT_TRUE(stalled.connected());
  stalled.send(kUpgradeRequest);
  const auto head = stalled.read_http_head();
  ASSERT_TRUE(head.has_value());
  ASSERT_EQ(head->rfind("HTTP/1.1 101", 0), 0u) << *head;
  auto fast = peer({"listen"});
  ASSERT_EQ(fast->read_line(), "connected");
  expect_subscribers(2);

  // 1200 frames of 16 KiB are 18.75 MiB, meant to be far more than the socket buffers and the 128
  // kept frames hold together; otherwise nothing would be lost.
  constexpr int kFrames = 1200;
  // Must stay below the channel's capacity of 128, or the fast plugin could lose frames too.
  constexpr int kBatch = 32;  // the fast plugin is never more than one batch behind
  const std::string pad(16 * 1024, 'x');
  // 1200 is not a multiple of 32: the last round starts at 1184 and has 16 frames, which is why
  // both inner loops also stop at `kFrames`.
  for (int i = 0; i < kFrames; i += kBatch) {
    for (int k = i; k < i + kBatch && k < kFrames; ++k)
      broadcast("hook:test", json::sorted_object({{"i", k}, {"pad", pad}}));
    for (int k = i; k < i + kBatch && k < kFrames; ++k) {
      const auto line = fast->read_line();
      ASSERT_TRUE(line.has_value());
      // Skips the eight characters of "message " that the plugin prints before the JSON.
      const auto v = json::parse_value(line->substr(8));
      ASSERT_TRUE(v) << line->substr(0, 100) << " " << v.error();
      ASSERT_EQ((*v)["data"]["i"].get<int>(), k);
    }
  }

  std::vector<int> got;
  // How many frames survive depends on the buffers, so the loop runs until the very last one,
  // 1199, which has to arrive however many were dropped before it.
  while (got.empty() || got.back() != kFrames - 1) {
    const auto message = stalled.read_message();
    ASSERT_TRUE(message.has_value()) << "after " << got.size() << " frames";
    ASSERT_EQ(message->first, 1);  // text
    const auto v = json::parse_value(message->second);
    ASSERT_TRUE(v);
    got.push_back((*v)["data"]["i"].get<int>());
  }
  EXPECT_LT(got.size(), static_cast<std::size_t>(kFrames));
  // This has to be an ASSERT: the index below subtracts the capacity from the size and would wrap
  // round with fewer frames. With a capacity of 128 the entry there must be 1200 - 128 = 1072.
  ASSERT_GE(got.size(), plugin_core::kHookChannelCapacity);
  // Sorted and without equal neighbours means strictly rising, so no frame came twice or out of
  // turn.
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()) && std::adjacent_find(got.begin(), got.end()) == got.end());
  // The newest 128 arrive whole.
  EXPECT_EQ(got[got.size() - plugin_core::kHookChannelCapacity],
            kFrames - static_cast<int>(plugin_core::kHookChannelCapacity));
}

// Binds to port 0, which lets the kernel choose, then reads the choice back and closes the socket
// so that the host can take the port.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The line may come before or after the host's own; the fixture keeps what came before.
bool host_printed(BrowserHost& host, const std::string& line) {
  for (const auto& l : host.startup_lines()) {
    if (l == line) return true;
  }
  // Lines read here are used up and cannot be read again by the test. The search ends at the first
  // gap of five seconds or when the output ends.
  while (auto l = host.process().read_line(5s)) {
    if (*l == line) return true;
  }
  return false;
}

TEST(PluginServerInTheHost, AnnouncesItselfAndServes) {
  const std::uint16_t port = free_port();
  BrowserHost host({{"MARLIX_PLUGIN_PORT", std::to_string(port)}});
  EXPECT_TRUE(host_printed(host, "Plugin WebSocket server listening on 127.0.0.1:" + std::to_string(port)));
  ChildProcess peer("/usr/bin/python3", {kPeerScript.string(), "ws://127.0.0.1:" + std::to_string(port), "close"}, {});
  EXPECT_EQ(peer.read_line(), "connected");
}

TEST(PluginServerInTheHost, APortAlreadyTakenCostsOnlyTheHooks) {
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The socket stays open until the end of the test, so the port is taken for as long as the host
  // runs.
  ASSERT_EQ(::listen(taken, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len);
  const std::uint16_t port = ntohs(a.sin_port);

  BrowserHost host({{"MARLIX_PLUGIN_PORT", std::to_string(port)}});
  std::string err;
  EXPECT_TRUE(wait_until([&] {
    // Standard error may arrive in pieces, so they are collected until there is a full line. The
    // exact comparison after it also means that nothing else has been printed there.
    err += host.process().drain_stderr();
    return err.find('\n') != std::string::npos;
  }));
  EXPECT_EQ(err, "Failed to bind plugin WS server: Address already in use (os error 98)\n");
  // An ordinary command still answers, so the failed bind has not taken the host down with it.
  const auto counted = host.call("count_images", R"({"dir":")" + host.home().string() + R"("})");
  EXPECT_TRUE(counted.ok) << counted.error;
  for (const auto& l : host.startup_lines()) EXPECT_EQ(l.find("Plugin WebSocket"), std::string::npos) << l;
  // The announcement could also come after the startup lines, so the output is watched a little
  // longer and has to stay silent.
  EXPECT_FALSE(host.process().read_line(300ms).has_value());
  ::close(taken);
}

}  // namespace
}  // namespace marlix::testing
