// The HTTP client against the simulator: what goes on the wire, what is refused before anything is sent, how
// replies and their failures come back, streaming with backpressure, and cancellation.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <vector>

#include "await.hpp"
#include "net/client.hpp"
#include "net/fetch.hpp"
#include "net/reason_phrase.hpp"
#include "sim.hpp"
#include "test_core.hpp"

namespace marlix {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using testing::log_header;
using testing::run_awaitable;

// One simulator serves the whole suite and is reset before each test, so scripted replies and log
// entries do not carry over. Most tests send a request and then check two sides: the Result the
// client returned and the entry the simulator logged.
class NetClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sim_ = new testing::Sim(); }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  void SetUp() override { sim_->reset(); }

  Result<net::Response> fetch(net::HttpClient& client, net::Request r) {
    // Blocks the test's thread until the coroutine has finished on the core's runtime, so the
    // tests can be written as plain sequential code.
    return run_awaitable(tc.runtime, net::fetch(client, std::move(r)));
  }
  Result<net::Response> fetch(net::Request r) { return fetch(plain, std::move(r)); }
  std::string files() const { return sim_->origin("files"); }

  static testing::Sim* sim_;
  testing::TestCore tc;
  // Built from tc.core.http, so it must be declared after tc. Members are destroyed in reverse
  // order, which also ends the client before the core it uses.
  net::HttpClient plain{tc.core.http, net::single_frame_profile()};
};
testing::Sim* NetClientTest::sim_ = nullptr;

TEST_F(NetClientTest, JsonPostGoesOutExactlyWithTheProfilesUserAgent) {
  net::HttpClient batch(tc.core.http, net::batch_run_profile());
  net::Request r = net::post_json(files() + "/echo/a?x=1", json::Value::parse(R"({"b":1,"a":"é"})"));
  net::add_bearer(r, "tok-1");
  auto response = fetch(batch, std::move(r));
  ASSERT_TRUE(response.has_value()) << response.error();
  // An HTTP error status is still a response with a value; the Result's error is kept for requests
  // that got no reply. The 404 does not matter to this test, which is after the logged request.
  EXPECT_EQ(response->status, 404);
  EXPECT_EQ(response->body, "Not Found");
  EXPECT_EQ(response->content_type, "text/plain; charset=utf-8");

  const auto entry = sim_->wait_for({{"path", "/echo/a"}}).at(0);
  EXPECT_EQ(entry["method"], "POST");
  EXPECT_EQ(entry["target"], "/echo/a?x=1");
  EXPECT_EQ(entry["body_text"], R"({"b":1,"a":"é"})");
  EXPECT_EQ(log_header(entry, "authorization"), "Bearer tok-1");
  EXPECT_EQ(log_header(entry, "content-type"), "application/json");
  EXPECT_EQ(log_header(entry, "user-agent"), net::batch_run_profile().user_agent);
  // libcurl can add an Expect header of its own to a POST; neither it nor Accept-Encoding may
  // appear.
  EXPECT_EQ(log_header(entry, "expect"), std::nullopt);
  EXPECT_EQ(log_header(entry, "accept-encoding"), std::nullopt);

  // The single-frame and canvas clients send no user agent at all.
  ASSERT_TRUE(fetch(net::get_request(files() + "/echo/b")).has_value());
  EXPECT_EQ(log_header(sim_->wait_for({{"path", "/echo/b"}}).at(0), "user-agent"), std::nullopt);
}

TEST_F(NetClientTest, MultipartKeepsPartOrderNamesAndTypes) {
  std::vector<net::FormPart> parts;
  parts.push_back({"kind", "masks", std::nullopt, std::nullopt});
  // The explicit length keeps the NUL inside the content. The size of 7 checked below shows that
  // the part was not cut there.
  parts.push_back({"file", std::string("\x89PNG\0\r\n", 7), "m-aligned.png", "image/png"});
  auto response = fetch(net::post_multipart(files() + "/form", std::move(parts)));
  ASSERT_TRUE(response.has_value()) << response.error();
  const auto entry = sim_->wait_for({{"path", "/form"}}).at(0);
  // Searching backwards from position 0 makes this a prefix test. The boundary that follows is not
  // compared.
  EXPECT_EQ(log_header(entry, "content-type").value_or("").rfind("multipart/form-data; boundary=", 0), 0u);
  const auto& p = entry["parts"];
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0]["name"], "kind");
  // A part given no file name or type goes out without these attributes, not with empty ones.
  EXPECT_TRUE(p[0]["filename"].is_null());
  EXPECT_TRUE(p[0]["content_type"].is_null());
  EXPECT_EQ(p[0]["text"], "masks");
  EXPECT_EQ(p[1]["name"], "file");
  EXPECT_EQ(p[1]["filename"], "m-aligned.png");
  EXPECT_EQ(p[1]["content_type"], "image/png");
  EXPECT_EQ(p[1]["size"], 7);
}

TEST_F(NetClientTest, UrlEncodedFormsUseTheFormAlphabet) {
  // A space becomes '+', so a real '+' has to become %2B. '~' is escaped here although URLs allow
  // it bare, "é" gives its two bytes as %C3%A9, and an empty value keeps its '='.
  EXPECT_EQ(net::form_urlencode({{"a b", "x+y/z*-._~é"}, {"k", ""}}), "a+b=x%2By%2Fz*-._%7E%C3%A9&k=");
  auto response = fetch(net::post_form(files() + "/f", {{"key", "v 1"}, {"source", "a=b&c"}}));
  ASSERT_TRUE(response.has_value());
  const auto entry = sim_->wait_for({{"path", "/f"}}).at(0);
  EXPECT_EQ(entry["body_text"], "key=v+1&source=a%3Db%26c");
  // The simulator's decoded pairs show that the '=' and '&' inside the second value did not split
  // it.
  EXPECT_EQ(entry["form"].dump(), R"([["key","v 1"],["source","a=b&c"]])");
}

TEST_F(NetClientTest, RefusedAddressesAndHeadersSendNothing) {
  // The first four addresses fail on their scheme or form. The others have a good address and a
  // bad header: a line break in a value would begin a new header on the wire, and a NUL or a space
  // in a name is not allowed either.
  struct Case {
    std::string url;
    std::vector<net::Header> headers;
    std::string error_part;
  } cases[] = {
      {"file:///etc/passwd", {}, "unsupported URL scheme \"file\""},
      {"ftp://127.0.0.1/x", {}, "unsupported URL scheme \"ftp\""},
      {"127.0.0.1/api", {}, "invalid URL"},
      {"", {}, "invalid URL"},
      {files() + "/h", {{"Authorization", "Bearer a\r\nX-Injected: 1"}}, "invalid value of header \"Authorization\""},
      {files() + "/h", {{"Authorization", "Bearer a\nb"}}, "invalid value of header"},
      {files() + "/h", {{"X-Key", std::string("a\0b", 3)}}, "invalid value of header"},
      {files() + "/h", {{"Bad Name", "v"}}, "invalid header name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    net::Request r = net::get_request(c.url);
    // Assigned directly, past the helpers, so the refusal has to come from the sending path
    // itself.
    r.headers = c.headers;
    auto response = fetch(std::move(r));
    ASSERT_FALSE(response.has_value());
    EXPECT_NE(response.error().find(c.error_part), std::string::npos) << response.error();
  }
  // Tab is a legal header character.
  net::Request tab = net::get_request(files() + "/tab");
  tab.headers.push_back({"X-Tab", "a\tb"});
  EXPECT_TRUE(fetch(std::move(tab)).has_value());
  // The single entry is the tab request. Had a case with the /h address gone out, it would be
  // counted here too.
  EXPECT_EQ(sim_->log().size(), 1u);
}

TEST_F(NetClientTest, AddressesGoOutWithNonAsciiBytesAndSpacesEscaped) {
  // An existing %XX is left alone, so encoding an address twice gives the same text. Reserved
  // characters keep their meaning, and query and fragment are escaped like the path.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"http://h/a b.mp4", "http://h/a%20b.mp4"},
      {"http://h/视频.mp4", "http://h/%E8%A7%86%E9%A2%91.mp4"},
      {"http://h/already%20done%E8%A7", "http://h/already%20done%E8%A7"},  // escapes stay single
      {"http://h/p?q=a b&r=é#f g", "http://h/p?q=a%20b&r=%C3%A9#f%20g"},
      {std::string("http://h/\xff\x80", 11), "http://h/%FF%80"},  // not UTF-8: bytes all the same
      {"http://h/+~!$&'()*,;=:@", "http://h/+~!$&'()*,;=:@"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(net::encode_address(c.in), c.out) << c.in;

  // The file is registered under its readable path and requested by it; the logged target below
  // shows the escaped form that crossed the wire.
  sim_->file(json::Value{{"path", "/v/结果 1.mp4"}, {"text", "video bytes"}});
  auto response = fetch(net::get_request(files() + "/v/结果 1.mp4"));
  ASSERT_TRUE(response.has_value()) << response.error();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "video bytes");
  EXPECT_EQ(sim_->wait_for({{"route", "files.get"}}).at(0)["target"], "/v/%E7%BB%93%E6%9E%9C%201.mp4");
}

TEST_F(NetClientTest, RedirectsStayOnHttpAndDropCredentialsForAnotherHost) {
  // The first requests are themselves valid and get a reply; the failure comes when the redirect
  // is followed. That is why the error differs from the "unsupported URL scheme" given for an
  // address refused beforehand.
  sim_->script(json::Value::parse(R"([
    {"route":"files.get","path":"/to-file","status":302,"headers":{"Location":"file:///etc/passwd"}},
    {"route":"files.get","path":"/to-ftp","status":301,"headers":{"Location":"ftp://127.0.0.1/x"}}])"));
  for (const char* path : {"/to-file", "/to-ftp"}) {
    auto response = fetch(net::get_request(files() + path));
    ASSERT_FALSE(response.has_value()) << path;
    EXPECT_NE(response.error().find("unsupported protocol"), std::string::npos) << response.error();
  }

  // /away leads to another of the simulator's origins and /near to a path on the same one. Both
  // requests carry the same token, so only the destination can make the difference.
  const std::string other = sim_->origin("toapis");
  sim_->script(json::Value::parse(R"([{"route":"files.get","path":"/away","status":307,"headers":{"Location":")" +
                                  other + R"(/landed"}},
    {"route":"files.get","path":"/near","status":302,"headers":{"Location":"/stay"}}])"));
  for (const char* path : {"/away", "/near"}) {
    net::Request r = net::get_request(files() + path);
    net::add_bearer(r, "secret");
    // Only a reply is required, whatever its status; the log entries of the landing paths hold
    // what is tested.
    ASSERT_TRUE(fetch(std::move(r)).has_value());
  }
  EXPECT_EQ(log_header(sim_->wait_for({{"path", "/landed"}}).at(0), "authorization"), std::nullopt);
  EXPECT_EQ(log_header(sim_->wait_for({{"path", "/stay"}}).at(0), "authorization"), "Bearer secret");
}

TEST_F(NetClientTest, StatusesCarryTheirRegisteredPhrase) {
  struct Case {
    long code;
    std::string text;
  } cases[] = {{404, "404 Not Found"},
               {201, "201 Created"},
               {204, "204 No Content"},
               {413, "413 Payload Too Large"},
               {502, "502 Bad Gateway"},
               {503, "503 Service Unavailable"},
               {418, "418 <unknown status code>"},
               {599, "599 <unknown status code>"},
               {200, "200 OK"}};
  // The text is made from the number alone, and a code without a known phrase gets the fixed
  // placeholder, as 418 does.
  for (const auto& c : cases) EXPECT_EQ(net::status_with_phrase(c.code), c.text);
  // The server's own status line is never used.
  sim_->script(json::Value::parse(R"({"route":"files.get","path":"/odd","status":599,"reason":"Odd Reason"})"));
  auto response = fetch(net::get_request(files() + "/odd"));
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 599);
}

TEST_F(NetClientTest, FailuresBeforeAndAfterTheHeadAreToldApart) {
  // A body of 4000 bytes leaves room for a fault to strike partway through.
  sim_->file(json::Value::parse(R"({"path":"/blob","text":")" + std::string(4000, 'b') + R"("})"));
  // The head decides how a failure is reported. Before it, the Result holds an error; after it,
  // the Result holds a response with its status and body_error set. A caller that looks only at
  // status 200 would take a broken body for a whole one.
  struct Case {
    std::string fault;
    bool head;  // the reply's head arrived
  } cases[] = {{"reset_before", false},
               {"reset_after_headers", true},
               {"reset_mid_body", true},
               {"truncate", true},
               {"chunked_no_end", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    sim_->script(json::Value{{"route", "files.get"}, {"path", "/blob"}, {"fault", c.fault}});
    auto response = fetch(net::get_request(files() + "/blob"));
    if (!c.head) {
      ASSERT_FALSE(response.has_value());
      // The message must begin with the method, the address and the stage that failed.
      EXPECT_EQ(response.error().rfind("GET " + files() + "/blob: receiving failed: ", 0), 0u) << response.error();
      continue;
    }
    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_EQ(response->status, 200);
    ASSERT_TRUE(response->body_error.has_value());
    EXPECT_NE(response->body_error->find("reading the body failed"), std::string::npos) << *response->body_error;
  }
  // A refused connection and a silent server cut by the request's own time-out.
  auto refused = fetch(net::get_request("http://127.0.0.1:" + std::to_string(sim_->closed_port()) + "/x"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("connect failed: Couldn't connect to server"), std::string::npos) << refused.error();
  sim_->script(json::Value::parse(R"({"route":"files.get","path":"/slow","fault":"hang_no_answer"})"));
  net::Request slow = net::get_request(files() + "/slow");
  // The simulator gives no answer on this path, so only this limit can end the wait.
  slow.timeout = std::chrono::milliseconds(300);
  auto timed_out = fetch(std::move(slow));
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_NE(timed_out.error().find("timed out"), std::string::npos) << timed_out.error();
}

TEST_F(NetClientTest, StreamsDeliverEveryByteInOrderAndHoldTheSenderBack) {
  // About 45 MB, more than the kernel buffers hold: the sender must wait for the reader.
  const std::string url = files() + "/fixtures/large-5000x3000.png";
  auto whole = fetch(net::get_request(url));
  ASSERT_TRUE(whole.has_value() && whole->status == 200);
  const std::string& blob = whole->body;
  ASSERT_GT(blob.size(), 40u << 20);
  // The fetch above asked for the same path. Without clearing, at(0) below would find its finished
  // entry instead of the stream's.
  sim_->clear_log();
  // The coroutine gathers its findings here and the test checks them afterwards, because the
  // ASSERT macros contain a plain return, which a coroutine may not have.
  struct Seen {
    std::string bytes;
    bool open_while_paused = false;
    std::optional<std::string> error;
  };
  testing::Sim& sim = *sim_;
  auto task = [&]() -> asio::awaitable<Seen> {
    Seen seen;
    auto stream = co_await net::open_stream(plain, net::get_request(url));
    if (!stream) {
      seen.error = stream.error();
      co_return seen;
    }
    // A chunk read has three outcomes: an error, an empty optional at the end of the body, or
    // bytes. Both levels must be checked before the bytes are used.
    auto first = co_await stream->next_chunk();
    if (first && *first) seen.bytes += **first;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::milliseconds(500));
    // This wait suspends the coroutine without blocking a runtime thread, so the transfer can go
    // on as far as its buffers allow.
    co_await timer.async_wait(asio::use_awaitable);
    // The reader has not read for half a second: the simulator cannot have finished sending.
    seen.open_while_paused = sim.log({{"path", "/fixtures/large-5000x3000.png"}}).at(0)["completed_ms"].is_null();
    for (;;) {
      auto chunk = co_await stream->next_chunk();
      if (!chunk) {
        seen.error = chunk.error();
        break;
      }
      if (!*chunk) break;
      seen.bytes += **chunk;
    }
    co_return seen;
  };
  const Seen seen = run_awaitable(tc.runtime, task());
  ASSERT_FALSE(seen.error) << *seen.error;
  EXPECT_TRUE(seen.open_while_paused);
  EXPECT_EQ(seen.bytes.size(), blob.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two bodies of over 40 MB.
  EXPECT_TRUE(seen.bytes == blob);
}

TEST_F(NetClientTest, SmallStreamsReadToTheirEndAlwaysEnd) {
  // A small reply's body and end arrive on the curl thread right as the reader asks for its first chunk: a piece
  // delivered between the reader's look at the transfer and the parking of its wait was once stored and never
  // handed over, and the read waited for ever. Many short streams, several at once, make that moment common.
  const std::string url = files() + "/fixtures/tiny.png";
  auto whole = fetch(net::get_request(url));
  ASSERT_TRUE(whole.has_value() && whole->status == 200);
  const std::string blob = whole->body;
  constexpr int kRounds = 150;
  constexpr int kAtOnce = 6;
  // Reads one stream to its end. The coroutines refer to these lambdas and to url and blob by
  // reference, so all of them must live until the readers are done.
  auto read_one = [&]() -> asio::awaitable<Result<std::string>> {
    auto stream = co_await net::open_stream(plain, net::get_request(url));
    if (!stream) co_return fail(stream.error());
    std::string bytes;
    for (;;) {
      auto chunk = co_await stream->next_chunk();
      if (!chunk) co_return fail(chunk.error());
      if (!*chunk) co_return bytes;
      bytes += **chunk;
    }
  };
  auto reader = [&]() -> asio::awaitable<int> {
    int ended_whole = 0;
    for (int i = 0; i < kRounds; ++i) {
      auto got = co_await read_one();
      // Failed and incomplete reads are not counted, so a reader that returns 150 had every one of
      // its streams whole.
      if (got && *got == blob) ++ended_whole;
    }
    co_return ended_whole;
  };
  std::vector<std::future<int>> readers;
  for (int i = 0; i < kAtOnce; ++i) {
    // A strand of its own keeps the steps of one reader in sequence, while different readers may
    // run in parallel on the runtime's threads.
    readers.push_back(asio::co_spawn(asio::make_strand(tc.runtime.executor()), reader(), asio::use_future));
  }
  // Six readers of 150 rounds make 900 streams. A read that never ended would show as get()
  // blocking here, not as a wrong count.
  for (auto& r : readers) EXPECT_EQ(r.get(), kRounds);
}

TEST_F(NetClientTest, CancellingARequestClosesItsConnectionAtOnce) {
  sim_->script(json::Value::parse(R"({"route":"files.get","path":"/hang","fault":"hang_no_answer"})"));
  const std::string url = files() + "/hang";
  auto race = [&]() -> asio::awaitable<std::size_t> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::milliseconds(200));
    // Whichever finishes first wins and the other is cancelled: index 0 is the fetch, 1 the timer.
    // The operator resumes only after both have ended, so a fetch that ignored the cancellation
    // would hold the test here.
    auto winner = co_await (net::fetch(plain, net::get_request(url)) || timer.async_wait(asio::use_awaitable));
    co_return winner.index();
  };
  EXPECT_EQ(run_awaitable(tc.runtime, race()), 1u);
  // The simulator saw the client leave; the request's own wait would have lasted forever.
  const auto entry = sim_->wait_for({{"path", "/hang"}, {"done", "1"}}).at(0);
  EXPECT_TRUE(entry["client_aborted"].get<bool>());
}

}  // namespace
}  // namespace marlix
