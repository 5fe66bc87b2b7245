// The browser host against what an outside caller can send: paths that leave the page folder, foreign Host
// headers, bodies without a token, silent and countless connections, a subscriber that never reads, test-route
// bodies of the wrong shape. Raw sockets where a client library would have corrected the request.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>

#include "browser_host.hpp"
#include "json/writer.hpp"
#include "sockets.hpp"
#include "temp_dir.hpp"

namespace marlix::testing {
namespace {

namespace fs = std::filesystem;

std::string own_host(const BrowserHost& host) {
  return "127.0.0.1:" + std::to_string(host.port());
}

// The status a raw request gets.
int raw_status(const BrowserHost& host, const std::string& request) {
  RawConnection c(host.port());
  if (!c.connected() || !c.send(request)) return -1;
  return c.response_status();
}

std::string raw_get(const BrowserHost& host, const std::string& target) {
  return http_head("GET", target, own_host(host), {"Connection: close"});
}

std::string websocket_head(const BrowserHost& host, const std::string& host_header) {
  return http_head("GET", "/ipc/events?token=" + host.token(), host_header,
                   {"Upgrade: websocket", "Connection: Upgrade",
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version: 13"});
}

// One frame from the server (never masked): opcode and payload; none when the stream ends first.
struct Frame {
  int opcode = 0;
  bool fin = false;
  std::string payload;
};
std::optional<Frame> next_piece(RawConnection& c) {
  std::size_t need = 2;
  std::uint64_t length = 0;
  std::size_t head = 2;
  const auto complete = [&](const std::string& s) {
    if (s.size() < 2) return false;
    length = static_cast<unsigned char>(s[1]) & 0x7f;
    head = 2;
    if (length == 126) head = 4;
    if (length == 127) head = 10;
    if (s.size() < head) return false;
    if (head > 2) {
      length = 0;
      for (std::size_t i = 2; i < head; ++i) length = (length << 8) | static_cast<unsigned char>(s[i]);
    }
    need = head + length;
    return s.size() >= need;
  };
  const std::string& got = c.receive_until(complete);
  if (!complete(got)) return std::nullopt;
  Frame f{static_cast<unsigned char>(got[0]) & 0x0f, (static_cast<unsigned char>(got[0]) & 0x80) != 0,
          got.substr(head, length)};
  c.pending().erase(0, need);
  return f;
}

// One whole message, its fragments joined.
std::optional<Frame> next_frame(RawConnection& c) {
  auto first = next_piece(c);
  while (first && !first->fin) {
    auto more = next_piece(c);
    if (!more) return std::nullopt;
    first->payload += more->payload;
    first->fin = more->fin;
  }
  return first;
}

fs::path make_dist(const fs::path& dir) {
  write_text_file(dir / "index.html", "<html>page</html>");
  write_text_file(dir / "assets" / "app.js", "app();");
  return dir;
}

TEST(HostHardening, PageFilesNeverLeaveTheirFolder) {
  TempDir dist_home;
  const fs::path dist = make_dist(dist_home.path() / "dist");
  write_text_file(dist_home.path() / "secret.txt", "secret");
  fs::create_symlink(dist_home.path() / "secret.txt", dist / "leak.txt");
  fs::create_symlink("/etc", dist / "etc");
  ASSERT_EQ(::mkfifo((dist / "pipe.js").c_str(), 0600), 0);
  BrowserHost host({{"MARLIX_DIST_DIR", dist.string()}});
  write_text_file(host.data_dir() / "probe.txt", "data");

  const std::string data = host.data_dir().string();
  const auto leaks = [](const std::string& body) {
    return body.find("secret") != std::string::npos || body.find("root:") != std::string::npos ||
           body.find("MARLIX_HOST_TOKEN") != std::string::npos || body.find("data") != std::string::npos;
  };
  // Forms that could leave the folder are refused outright.
  for (const std::string& target :
       {std::string("//etc/passwd"), std::string("//proc/self/environ"), "/" + data + "/marlix.db",
        "/" + data + "/probe.txt", std::string("/%2Fetc/passwd"), std::string("/..%2F..%2Fsecret.txt"),
        std::string("/assets/../../secret.txt"), std::string("/a%00b"), std::string("/a%5C..%5Csecret.txt"),
        std::string("/assets//app.js")}) {
    RawConnection c(host.port());
    ASSERT_TRUE(c.send(raw_get(host, target)));
    EXPECT_EQ(c.response_status(), 404) << target;
    c.closed_by_peer();
    EXPECT_FALSE(leaks(c.pending())) << target;
  }
  // Links that lead out and entries that are not regular files are no page files: the route shows the page.
  for (const std::string target : {"/leak.txt", "/etc/passwd", "/pipe.js"}) {
    RawConnection c(host.port());
    ASSERT_TRUE(c.send(raw_get(host, target)));
    EXPECT_EQ(c.response_status(), 200) << target;
    c.closed_by_peer();
    EXPECT_TRUE(c.pending().ends_with("<html>page</html>")) << target;
    EXPECT_FALSE(leaks(c.pending())) << target;
  }
  // What is inside still comes, and an unknown route is the page document.
  for (const auto& [target, body] : {std::pair<std::string, std::string>{"/assets/app.js", "app();"},
                                     {"/assets%2Fapp.js", "app();"},
                                     {"/some/route", "<html>page</html>"}}) {
    RawConnection c(host.port());
    ASSERT_TRUE(c.send(raw_get(host, target)));
    EXPECT_EQ(c.response_status(), 200) << target;
    c.closed_by_peer();
    EXPECT_TRUE(c.pending().ends_with(body)) << target << ": " << c.pending();
  }
}

TEST(HostHardening, AnswersOnlyItsOwnHostNames) {
  BrowserHost host;
  const std::string port = std::to_string(host.port());
  const std::string auth = "Authorization: Bearer " + host.token();
  for (const std::string& name : std::vector<std::string>{"evil.example:" + port, "127.0.0.1", "127.0.0.1:1" + port,
                                                          "localhost.evil:" + port, ""}) {
    EXPECT_EQ(raw_status(host, http_head("GET", "/", name, {"Connection: close"})), 421) << name;
    EXPECT_EQ(raw_status(host, http_head("POST", "/ipc/get_in_flight_cost", name,
                                         {auth, "Content-Length: 2", "Connection: close"}) +
                                   "{}"),
              421)
        << name;
    EXPECT_EQ(raw_status(host, websocket_head(host, name)), 421) << name;
  }
  for (const std::string& name : {"127.0.0.1:" + port, "localhost:" + port, "LocalHost:" + port}) {
    EXPECT_EQ(raw_status(host, http_head("POST", "/ipc/get_in_flight_cost", name,
                                         {auth, "Content-Length: 2", "Connection: close"}) +
                                   "{}"),
              200)
        << name;
    EXPECT_EQ(raw_status(host, websocket_head(host, name)), 101) << name;
  }
}

TEST(HostHardening, JudgesTheHeadersBeforeAnyBodyByte) {
  BrowserHost host;
  const std::string auth = "Authorization: Bearer " + host.token();
  struct Case {
    std::string what;
    std::vector<std::string> headers;
    std::string target;
    int status;
  } cases[] = {
      {"no token", {"Content-Length: 268435456"}, "/ipc/get_in_flight_cost", 401},
      {"wrong token", {"Authorization: Bearer x", "Content-Length: 268435456"}, "/ipc/get_in_flight_cost", 401},
      {"no token, chunked", {"Transfer-Encoding: chunked"}, "/ipc/get_in_flight_cost", 401},
      {"no token, test route", {"Content-Length: 268435456"}, "/test/emit", 401},
      {"over the limit", {auth, "Content-Length: " + std::to_string(64u * 1024 * 1024 + 1)}, "/ipc/x", 413},
  };
  for (const auto& c : cases) {
    // Only the head is sent: the answer must not wait for the body.
    RawConnection raw(host.port());
    ASSERT_TRUE(raw.send(http_head("POST", c.target, own_host(host), c.headers)));
    EXPECT_EQ(raw.response_status(), c.status) << c.what;
    EXPECT_TRUE(raw.closed_by_peer()) << c.what;
  }
  // A chunked body that grows past the limit is refused when it does.
  RawConnection raw(host.port());
  ASSERT_TRUE(raw.send(http_head("POST", "/ipc/count_images", own_host(host), {auth, "Transfer-Encoding: chunked"})));
  const std::string chunk(1u << 20, 'x');
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
  for (int i = 0; i < 65 && raw.send(std::string(size_line) + chunk + "\r\n"); ++i) {
  }
  EXPECT_EQ(raw.response_status(), 413);
  EXPECT_TRUE(host.call("get_in_flight_cost").ok);
}

TEST(HostHardening, ClosesConnectionsThatSayNothing) {
  BrowserHost host({{"MARLIX_HOST_HEADER_TIMEOUT_MS", std::string("300")}});
  RawConnection silent(host.port());
  RawConnection slow(host.port());
  ASSERT_TRUE(slow.send("GET / HTTP/1.1\r\nHost: " + own_host(host) + "\r\n"));  // and never the end of it
  EXPECT_TRUE(silent.closed_by_peer());
  EXPECT_TRUE(slow.closed_by_peer());
  // A kept-alive connection gets the same time to send its next request.
  RawConnection kept(host.port());
  ASSERT_TRUE(kept.send(http_head("GET", "/", own_host(host))));
  EXPECT_GT(kept.response_status(), 0);
  EXPECT_TRUE(kept.closed_by_peer());
}

TEST(HostHardening, CallersGetInAtTheDescriptorLimit) {
  // The host may hold 64 descriptors; idle connections fill them and more wait behind.
  BrowserHost host(BrowserHost::Through{}, {"/usr/bin/prlimit", "--nofile=64:64", "--"});
  std::vector<RawConnection> idle;
  for (int i = 0; i < 100; ++i) {
    idle.emplace_back(host.port());
    ASSERT_TRUE(idle.back().connected());
  }
  const auto r = http_request("POST", host.base_url() + "ipc/get_in_flight_cost",
                              {"Authorization: Bearer " + host.token()}, "{}", 20000);
  EXPECT_EQ(r.status, 200) << r.error << "\n" << host.process().drain_stderr();
  EXPECT_EQ(r.body, R"({"ok":true,"value":0.0})");
}

TEST(HostHardening, TestRoutesRefuseMalformedBodies) {
  BrowserHost host;
  for (const std::string body :
       {R"({"answers":[{"nonLocal":"yes"}]})", R"({"answers":[{"nonLocal":null}]})", R"({"answers":[[1]]})",
        R"({"answers":{}})", R"({"event":"x","repeat":"2"})", "{\"answers\":"}) {
    EXPECT_EQ(host.post("test/dialogs", body).status, 400) << body;
  }
  EXPECT_EQ(host.post("test/emit", R"({"event":"x","repeat":0})").status, 400);
  EXPECT_EQ(host.post("test/no-such-route", "{}").status, 400);
  EXPECT_TRUE(host.call("get_in_flight_cost").ok);
  EXPECT_EQ(host.process().wait(std::chrono::milliseconds(0)), std::nullopt);
}

TEST(HostHardening, SubscriberThatFallsBehindIsClosedWithTheFellBehindCode) {
  BrowserHost host;
  RawConnection subscriber(host.port());
  ASSERT_TRUE(subscriber.send(websocket_head(host, own_host(host))));
  ASSERT_EQ(subscriber.response_status(), 101);
  subscriber.pending().erase(0, subscriber.pending().find("\r\n\r\n") + 4);

  // 20,000 events of 10 KB while the subscriber reads nothing.
  const std::string line(10000, 'x');
  const auto r = host.post("test/emit", R"({"event":"sidecar-log","repeat":20000,"payload":{"line":")" + line + "\"}}");
  ASSERT_EQ(r.status, 200) << r.body;

  int events = 0;
  std::optional<Frame> frame;
  while ((frame = next_frame(subscriber)) && frame->opcode == 1) {
    ASSERT_TRUE(frame->payload.starts_with(R"({"event":"sidecar-log","payload":{"line":"xx)"));
    ++events;
  }
  ASSERT_TRUE(frame.has_value()) << "the stream ended without a close frame after " << events << " events";
  ASSERT_EQ(frame->opcode, 8);
  ASSERT_GE(frame->payload.size(), 2u);
  const int code = (static_cast<unsigned char>(frame->payload[0]) << 8) | static_cast<unsigned char>(frame->payload[1]);
  EXPECT_EQ(code, 4001);
  EXPECT_LT(events, 20000);
  // The host goes on, and a new subscriber gets what comes next.
  EXPECT_TRUE(host.call("get_in_flight_cost").ok);
  RawConnection again(host.port());
  ASSERT_TRUE(again.send(websocket_head(host, own_host(host))));
  ASSERT_EQ(again.response_status(), 101);
  again.pending().erase(0, again.pending().find("\r\n\r\n") + 4);
  ASSERT_EQ(host.post("test/emit", R"({"event":"after","payload":1})").status, 200);
  frame = next_frame(again);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->payload, R"({"event":"after","payload":1})");
}

// The host keeps the page's credentials in a file it replaces through a scratch file beside it: a link planted at
// the scratch file's name is removed as a link, and what it pointed to keeps its bytes.
TEST(HostHardening, TheCredentialsScratchFileIsNeverWrittenThroughALink) {
  TempDir dir;
  const fs::path file = dir.path() / "credentials.json";
  write_text_file(dir.path() / "victim.txt", "keep");
  fs::create_symlink(dir.path() / "victim.txt", dir.path() / "credentials.json.new");
  BrowserHost host({{"MARLIX_HOST_CREDENTIALS_FILE", file.string()}});

  const CommandResult set = host.call("credentials|set", R"({"name":"nb_token","value":"secret"})");
  ASSERT_TRUE(set.ok) << set.error;
  EXPECT_EQ(read_text_file(dir.path() / "victim.txt"), "keep");
  EXPECT_EQ(read_text_file(file), R"({"nb_token":"secret"})");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "credentials.json.new")));
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(HostHardening, AssetsAreStreamedNotLoaded) {
  BrowserHost host;
  const fs::path big = host.home() / "big.mp4";
  constexpr std::uint64_t kSize = 512ull << 20;
  { std::ofstream(big) << ""; }
  fs::resize_file(big, kSize);  // sparse: no disk needed
  const Memory before = memory_of(host.process().pid());

  RawConnection c(host.port());
  ASSERT_TRUE(c.send(raw_get(host, "/asset" + big.string() + "?token=" + host.token())));
  ASSERT_EQ(c.response_status(), 200);
  EXPECT_NE(c.pending().find("Content-Length: " + std::to_string(kSize)), std::string::npos);
  // A slow reader takes a little; the host holds a piece, not the file.
  c.receive_until([](const std::string& s) { return s.size() > (4u << 20); });
  const Memory during = memory_of(host.process().pid());
  EXPECT_LT(during.peak - before.rss, 100ll << 20);
  // The whole file arrives, in order.
  std::uint64_t received = c.pending().size() - (c.pending().find("\r\n\r\n") + 4);
  c.pending().clear();
  while (received < kSize && c.receive_until([](const std::string& s) { return !s.empty(); }).size() > 0) {
    received += c.pending().size();
    c.pending().clear();
  }
  EXPECT_EQ(received, kSize);
  EXPECT_LT(memory_of(host.process().pid()).peak - before.rss, 100ll << 20);
}

// Raises this process's soft descriptor limit to at least `wanted`; false when the hard limit is lower.
bool allow_descriptors(rlim_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= wanted) return true;
  if (limit.rlim_max < wanted) return false;
  limit.rlim_cur = wanted;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// A short command through a fresh connection; the time it took goes to the test's log.
void short_command_answers(BrowserHost& host, const char* during) {
  const auto start = std::chrono::steady_clock::now();
  const auto r = http_request("POST", host.base_url() + "ipc/get_in_flight_cost",
                              {"Authorization: Bearer " + host.token()}, "{}", 10000);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  std::cout << "get_in_flight_cost during " << during << ": " << ms << " ms\n";
  EXPECT_EQ(r.status, 200) << during << ": " << r.error;
}

TEST(HostHardening, MemoryStaysBoundedUnderHostileLoad) {
  ASSERT_TRUE(allow_descriptors(1200)) << "this test needs 1,200 descriptors";
  BrowserHost host;
  ASSERT_TRUE(host.call("get_in_flight_cost").ok);
  const long long idle = memory_of(host.process().pid()).rss;
  constexpr long long kAllowance = 100ll << 20;

  {
    std::vector<RawConnection> connections;
    for (int i = 0; i < 1000; ++i) {
      connections.emplace_back(host.port());
      ASSERT_TRUE(connections.back().connected()) << i;
    }
    short_command_answers(host, "1,000 idle connections");
    // The command came in behind all of them, so the host has taken each by now; it holds no more than its cap.
    const auto descriptors = std::distance(
        fs::directory_iterator("/proc/" + std::to_string(host.process().pid()) + "/fd"), fs::directory_iterator());
    EXPECT_LT(descriptors, 256 + 100);
  }

  // Four bodies of 256 MiB without a token, side by side: sent until the host stops taking them.
  {
    const std::string piece(1u << 20, 'x');
    std::vector<RawConnection> bodies;
    std::vector<bool> taking;
    for (int i = 0; i < 4; ++i) {
      bodies.emplace_back(host.port());
      taking.push_back(bodies.back().send(
          http_head("POST", "/ipc/get_in_flight_cost", own_host(host), {"Content-Length: 268435456"})));
    }
    for (int sent = 0; sent < 256; ++sent) {
      for (std::size_t i = 0; i < bodies.size(); ++i) {
        if (taking[i]) taking[i] = bodies[i].send(piece);
      }
    }
  }
  short_command_answers(host, "four unauthenticated 256 MiB bodies");

  RawConnection subscriber(host.port());
  ASSERT_TRUE(subscriber.send(websocket_head(host, own_host(host))));
  ASSERT_EQ(subscriber.response_status(), 101);
  const std::string line(10000, 'x');
  ASSERT_EQ(
      host.post("test/emit", R"({"event":"sidecar-log","repeat":20000,"payload":{"line":")" + line + "\"}}").status,
      200);
  short_command_answers(host, "a subscriber that never reads");

  const Memory end = memory_of(host.process().pid());
  std::cout << "idle RSS " << (idle >> 20) << " MiB, peak " << (end.peak >> 20) << " MiB\n";
  EXPECT_LT(end.peak - idle, kAllowance);
}

}  // namespace
}  // namespace marlix::testing
