// The xais client against the simulator: the task id, the event-stream wait with its reconnections, failure limit
// and deadline, the result address, and the whole direct route from request to saved file.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "backends/mod.hpp"
#include "backends/xais_async.hpp"
#include "backends_fixture.hpp"
#include "generation_client/generate.hpp"
#include "upload/reply_text.hpp"

namespace marlix {
namespace {

using testing::log_header;

TEST(XaisReplies, TaskIdFromTheSubmissionReply) {
  // The object is 7 + 300 + 2 = 309 bytes long, so the error, which quotes at most 200 bytes of
  // the reply, ends after 193 of the x characters.
  const std::string long_object = R"({"ok":")" + std::string(300, 'x') + R"("})";
  struct Case {
    std::string reply;
    std::string id;  // else the error
    std::string error;
  } cases[] = {
      {"abc", "abc", ""},
      {"  abc\n", "abc", ""},
      {R"("abc")", "abc", ""},
      {R"(" spaced ")", " spaced ", ""},
      {"12345", "12345", ""},
      {"-5", "-5", ""},
      {"1.5", "1.5", ""},
      {" 9223372036854775808 ", "9223372036854775808", ""},  // beyond the signed range: the trimmed text
      {R"({"data":{"id":678}})", "678", ""},
      {R"({"data":{"id":"t-1"},"code":0})", "t-1", ""},
      {R"({"data":{"id":null}})", "", "任务提交返回空 task_id"},
      {R"({"data":{"id":1.5}})", "", "任务提交返回空 task_id"},
      {"", "", "任务提交返回空 task_id"},
      {" \n\t", "", "任务提交返回空 task_id"},
      {R"({"ok":true})", "", R"(任务提交返回异常结构: {"ok":true})"},
      {"[]", "", "任务提交返回异常结构: []"},
      {" null", "", "任务提交返回异常结构:  null"},
      {R"({"data":[{"id":"x"}]})", "", R"(任务提交返回异常结构: {"data":[{"id":"x"}]})"},
      {long_object, "", "任务提交返回异常结构: " + long_object.substr(0, 200)},
  };
  // An empty error text marks a case that must succeed. The ASSERT in each branch comes before the
  // value or the error is read, since reading the one that is not held would be invalid.
  for (const auto& c : cases) {
    const auto id = backends::xais_task_id(c.reply);
    if (c.error.empty()) {
      ASSERT_TRUE(id.has_value()) << c.reply << ": " << id.error();
      EXPECT_EQ(*id, c.id) << c.reply;
    } else {
      ASSERT_FALSE(id.has_value()) << c.reply;
      EXPECT_EQ(id.error(), c.error) << c.reply;
    }
  }
}

// A preferred name decides by being present, even if its value is unusable. The fallback looks at
// one entry only, the first by key order: {"a":1,"b":"u"} fails because "a" is a number, and "b"
// is not tried.
TEST(XaisReplies, AddressChoice) {
  struct Case {
    const char* reply;
    const char* address;  // nullptr: "解析的下载链接为空: {compact reply}"
  } cases[] = {
      {R"({"raw":"r","url":"u"})", "r"},
      {R"({"webp":"w","image":"i","url":"u"})", "i"},
      {R"({"raw":null,"url":"u"})", nullptr},  // raw decides and is no text; the first entry is raw again
      {R"({"raw":5,"download":"d"})", "d"},    // the first entry by key order is "download"
      {R"({"zz":"u"})", "u"},
      {R"({"a":1,"b":"u"})", nullptr},
      {R"({"url":""})", ""},
      {R"({"url":" padded "})", " padded "},
      {R"({})", nullptr},
      {R"(["u"])", nullptr},
      {R"("u")", nullptr},
  };
  for (const auto& c : cases) {
    const auto reply = upload::parse_reply_json(c.reply);
    ASSERT_TRUE(reply.has_value());
    const auto address = backends::xais_attachment_address(*reply);
    // This tests the pointer and not the text, so the case with "" expects success with an empty
    // address, while nullptr expects an error.
    if (c.address) {
      ASSERT_TRUE(address.has_value()) << c.reply;
      EXPECT_EQ(*address, c.address);
    } else {
      ASSERT_FALSE(address.has_value()) << c.reply;
      // The error quotes the parsed reply written out again, not the bytes received, so the
      // expected text is built with the same function.
      EXPECT_EQ(address.error(), "解析的下载链接为空: " + upload::compact_sorted(*reply));
    }
  }
}

// Shared base for the runs against the simulator. Helpers read what a run left behind: steps() and
// progress() from the recorded diagnostics, connections() from the simulator's request log.
class XaisTest : public testing::DirectRouteTest {
 protected:
  void SetUp() override {
    DirectRouteTest::SetUp();
    // Tests that call reset_sim() and still rely on an immediate key set this again afterwards.
    sim_->config(json::Value{{"xais_task_ms", 0}});  // the key comes in the first stream unless a test scripts it
  }
  // The route is taken from the core at each call, so a test can change a setting such as the
  // deadline just before a run. Only the address or the error is kept from the result.
  Result<std::string> xais(backends::OutsideClientRequest r) {
    return run(backends::run_xais_generation(tc.core.direct_route(), diagnostics, std::move(r))).address;
  }
  Result<std::string> xais() { return xais(client_request()); }
  // Takes one script object or an array of them. A script without "times" answers one request,
  // "times":null answers without limit, and requests beyond the scripts get the simulator's normal
  // behaviour. Several connection counts below depend on this.
  void script_waits(const std::string& scripts) { sim_->script(json::Value::parse(scripts)); }
  std::vector<std::string> steps() const { return messages_of("xais_detail"); }
  std::vector<std::string> progress() const { return messages_of("xais_progress"); }
  // The count starts again when the simulator's log is cleared or the simulator is reset, unlike
  // the diagnostics, which keep growing over a test.
  int connections() { return static_cast<int>(sim_->log({{"route", "xais.wait"}}).size()); }
};

TEST_F(XaisTest, TheDirectRouteFromRequestToSavedFile) {
  GenerationRequest r;
  r.client = &client;
  r.backend = "xais_async";
  r.output_dir = out.string();
  r.prompt = "a cat";
  r.aspect_ratio = "";
  r.progress_sink = &tc.host;
  // Unlike the other tests, this one enters through the general generation call, so choosing the
  // backend by name, the download and the saving are covered as well.
  const GenerationOutcome outcome = run(generate_and_save(tc.core.generation_services(), diagnostics, std::move(r)));
  ASSERT_TRUE(outcome.saved) << outcome.message;
  EXPECT_EQ(outcome.message, "已保存: text-to-image.jpg");
  EXPECT_EQ(outcome.saved_path, out / "text-to-image.jpg");
  // The outcome carries no task id although the service gave one; that id is found in the
  // diagnostics, checked further down.
  EXPECT_FALSE(outcome.credits_cost || outcome.task_id || outcome.result_url);

  const auto start = sim_->log({{"route", "xais.start"}}).at(0);
  const auto waits = sim_->log({{"route", "xais.wait"}});
  const auto att = sim_->log({{"route", "xais.att"}}).at(0);
  ASSERT_EQ(waits.size(), 1u);
  // The ids are chained: the submission gives xt1, the wait asks for xt1 and yields the key
  // att-xt1, and the address request asks for that key.
  EXPECT_EQ(waits[0]["target"], "/xais/workerTaskWait?id=xt1");
  EXPECT_EQ(log_header(waits[0], "x-request-id"), log_header(start, "x-request-id"));
  EXPECT_EQ(log_header(waits[0], "authorization"), "Bearer " + tc.core.settings.direct_route.xais_service_key);
  EXPECT_EQ(att["target"], "/xais/attUrls?att=att-xt1");
  // The request id ties the submission to its waits only. The address request carries the service
  // key but no request id.
  EXPECT_FALSE(log_header(att, "x-request-id"));
  EXPECT_EQ(log_header(att, "authorization"), "Bearer " + tc.core.settings.direct_route.xais_service_key);

  const std::vector<std::string> s = steps();
  // Guards the fixed indexes below. The saving entry is taken from the back, because the number of
  // entries before it is not fixed here.
  ASSERT_GE(s.size(), 6u);
  EXPECT_EQ(s[2], "✅ 文生图 任务已提交, task_id=xt1");
  EXPECT_EQ(s[3], "🎉 文生图 生图完成! 附件 key=att-xt1");
  EXPECT_EQ(s[4], "📥 文生图 正在获取下载地址...");
  EXPECT_EQ(s[5], "📥 文生图 正在下载结果文件...");
  EXPECT_TRUE(std::regex_match(s.back(), std::regex("💾 text-to-image\\.jpg 已保存 \\([0-9]+KB\\)"))) << s.back();
  const auto submitted = diagnostics.named("xais_task_submitted");
  ASSERT_EQ(submitted.size(), 1u);
  // The details are compared as dumped text, so an added field or a changed key order fails too.
  EXPECT_EQ(submitted[0].details.dump(), R"({"file_name":"文生图","submit_origin":")" +
                                             tc.core.settings.direct_route.xais_submit_origin +
                                             R"(","task_id":"xt1"})");
  // The key arrives in the first stream with no progress before it, so there is one connection
  // entry and no percentage.
  EXPECT_EQ(progress(), (std::vector<std::string>{"⏳ 文生图 SSE 连接中 (第1次)..."}));
  // The page sees the fixed working line, never the detailed progress text.
  EXPECT_EQ(sidecar_messages(), (std::vector<std::string>{"文生图准备中", "文生图 正在应用处理策略", "⏳ 正在处理中...",
                                                          "文生图 正在保存成品"}));
  EXPECT_EQ(sidecar_lines()[2]["type"], "progress_update");
  // The key was sent in the authorization headers checked above, yet it must not show up in
  // anything that was recorded.
  EXPECT_EQ(everything_recorded().find(tc.core.settings.direct_route.xais_service_key), std::string::npos);
}

TEST_F(XaisTest, PiecesSplitLinesAndAResultAfterDoneIsLostWithTheStream) {
  // Pieces that a loaded machine reads as one still give the same lines here. Which piece follows a "[DONE]" is
  // up to how the reads fall, so that rule is shown on the reader itself, fed its pieces exactly.
  script_waits(R"({"route":"xais.wait","chunks":[
      {"text":"data: {\"progress\":5}\r\n\r\n: ping\nda"},
      {"delay_ms":5,"text":"ta: {\"progress\":6}\ndata: {\"result\":[\"att-xt1\"]}\n"}],"end":"hold"})");
  const auto address = xais();
  ASSERT_TRUE(address.has_value()) << address.error();
  // rfind with position 0 tests for a prefix: the address must lie under the simulator's file
  // origin, whatever name follows.
  EXPECT_EQ(address->rfind(sim_->origin("files") + "/results/", 0), 0u) << *address;
  EXPECT_EQ(connections(), 1);
  EXPECT_EQ(progress(), (std::vector<std::string>{"⏳ 文生图 SSE 连接中 (第1次)...", "⏳ 文生图 生图进度: 5%",
                                                  "⏳ 文生图 生图进度: 6%"}));
  // "[DONE]" with the result after it, and the stream then ending: the line is lost, the next connection follows.
  sim_->clear_log();
  // The script serves one connection. Its result line is held back after "[DONE]" and the close
  // brings no further piece, so the first connection yields no key; the second gets it from the
  // simulator's normal answer.
  script_waits(R"({"route":"xais.wait","chunks":[{"text":"data: [DONE]\ndata: {\"result\":[\"att-xt1\"]}\n"}],
                   "end":"close"})");
  ASSERT_TRUE(xais().has_value());
  EXPECT_EQ(connections(), 2);
}

TEST_F(XaisTest, ABalanceErrorSplitInsideACharacterIsStillFatalAndClosesTheStream) {
  // "data: {"error":"余额"}" cut inside 余, the stream then held open.
  script_waits(R"({"route":"xais.wait","chunks":[{"text":"data: {\"progress\":5}\n"},
      {"delay_ms":20,"base64":"ZGF0YTogeyJlcnJvciI6IuS9"},{"delay_ms":20,"base64":"meminSJ9Cg=="}],"end":"hold"})");
  const auto result = xais();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "FATAL_ERROR: 余额不足或受限: 余额");
  const int port = testing::port_of(tc.core.settings.direct_route.xais_wait_origin);
  int open = testing::open_connections_to(port);
  // The closing of a socket can become visible a little after the result is returned, so the count
  // is polled. The loop stops as soon as it reaches 0; the 20 seconds are only an upper bound.
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       open > 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    open = testing::open_connections_to(port);
  }
  EXPECT_EQ(open, 0);
  // A task error ends the run at once. It is not counted as a stream failure and leads to no new
  // connection.
  EXPECT_EQ(connections(), 1);

  // The last case shows the difference between null and empty: "error":null lets the progress
  // through and the wait goes on, while "error":"" ends it with the non-fatal prefix and no text
  // after it.
  struct Case {
    const char* script;
    const char* error;
  } cases[] = {
      {R"({"route":"xais.wait","preset":"balance_exhausted"})", "FATAL_ERROR: 余额不足或受限: 余额不足，请充值后重试"},
      {R"({"route":"xais.wait","chunks":[{"data":{"error":"Insufficient credits"}}]})",
       "FATAL_ERROR: 余额不足或受限: Insufficient credits"},
      {R"({"route":"xais.wait","chunks":[{"data":{"error":"model overloaded"}}]})", "服务端执行报错: model overloaded"},
      {R"({"route":"xais.wait","chunks":[{"data":{"error":null,"progress":3}},{"data":{"error":""}}]})",
       "服务端执行报错: "},
  };
  for (const auto& c : cases) {
    reset_sim();
    sim_->config(json::Value{{"xais_task_ms", 0}});
    script_waits(c.script);
    EXPECT_EQ(xais().error(), c.error) << c.script;
  }
}

TEST_F(XaisTest, StreamsThatEndOrFailReconnectAndACleanEndResetsTheFailures) {
  // 59 failures, a clean end, 59 failures again, then the key: never 60 in a row.
  script_waits(R"([{"route":"xais.wait","status":503,"text":"busy","times":59},
      {"route":"xais.wait","chunks":[{"data":{"progress":10}}],"end":"close"},
      {"route":"xais.wait","status":401,"text":"no","times":59}])");
  const auto address = xais();
  ASSERT_TRUE(address.has_value()) << address.error();
  // 59 + 1 + 59 scripted connections make 119; the next one is unscripted and delivers the key.
  EXPECT_EQ(connections(), 120);
  const auto s = steps();
  EXPECT_NE(std::find(s.begin(), s.end(), "⚠️ 文生图 SSE 返回 HTTP 503 Service Unavailable (第59次)"),
            s.end());
  EXPECT_NE(std::find(s.begin(), s.end(), "⚠️ 文生图 SSE 返回 HTTP 401 Unauthorized (第59次)"), s.end());
  EXPECT_EQ(std::find(s.begin(), s.end(), "⚠️ 文生图 SSE 返回 HTTP 401 Unauthorized (第60次)"), s.end());
  // The two numbers run differently: the connection number covers the whole wait and reaches 120,
  // while the failure number starts again after a clean end and stops at 59.
  EXPECT_EQ(progress().back(), "⏳ 文生图 SSE 连接中 (第120次)...");
}

TEST_F(XaisTest, SixtyFailuresInARowOfEveryKindEndTheWait) {
  // Built once and used after each reset_sim(), which works because a reset keeps the origin and
  // starts the task ids at xt1 again.
  const std::string wait_url = tc.core.settings.direct_route.xais_wait_origin + "/xais/workerTaskWait?id=xt1";
  // The second case sends progress before each break, which shows that received data does not
  // reset the count. The third mixes 30 statuses with 30 connection failures, so all kinds share
  // one counter and the 60th entry has the wording of the last kind.
  struct Case {
    const char* name;
    const char* scripts;
    const char* sixtieth;  // the beginning of the 60th failure's entry
  } cases[] = {
      {"statuses", R"({"route":"xais.wait","status":500,"text":"x","times":null})",
       "⚠️ 文生图 SSE 返回 HTTP 500 Internal Server Error (第60次)"},
      {"broken streams", R"({"route":"xais.wait","chunks":[{"data":{"progress":5}}],"end":"reset","times":null})",
       "⚠️ 文生图 SSE 流中断: GET "},
      {"refused connections after some statuses",
       R"([{"route":"xais.wait","status":503,"text":"x","times":30},
           {"route":"xais.wait","fault":"reset_before","times":null}])",
       "⚠️ 文生图 SSE 连接失败 (第60次): GET "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_sim();
    sim_->config(json::Value{{"xais_task_ms", 0}});
    script_waits(c.scripts);
    // Entries of the earlier cases are still in the list, so only those after this index belong to
    // the current run.
    const std::size_t before = steps().size();
    const auto result = xais();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "SSE轮询连续异常断开");
    const auto s = steps();
    std::vector<std::string> failures;
    for (const auto& m : std::vector<std::string>(s.begin() + before, s.end())) {
      if (m.rfind("⚠️", 0) == 0) failures.push_back(m);
    }
    ASSERT_EQ(failures.size(), 60u);
    EXPECT_EQ(failures.back().rfind(c.sixtieth, 0), 0u) << failures.back();
    // The entry for a broken stream carries no failure number, so the address it names is checked
    // instead.
    if (std::string(c.name) == "broken streams") {
      EXPECT_NE(failures.back().find(wait_url), std::string::npos);
    }
    // The limit is tested after a failure and before the next connection: the 60th is opened, a
    // 61st is not.
    const auto p = progress();
    EXPECT_NE(std::find(p.begin(), p.end(), "⏳ 文生图 SSE 连接中 (第60次)..."), p.end());
    EXPECT_EQ(std::find(p.begin(), p.end(), "⏳ 文生图 SSE 连接中 (第61次)..."), p.end());
  }
}

TEST_F(XaisTest, TheDeadlineEndsASilentStreamAndStreamsThatNeverCarryTheKey) {
  // Must be set before the run starts. The stream sends one progress event and then stays silent,
  // so no later data can wake the wait; the deadline has to interrupt a read in progress.
  tc.core.settings.direct_timings.xais_wait_deadline = std::chrono::milliseconds(300);
  script_waits(R"({"route":"xais.wait","chunks":[{"data":{"progress":1}}],"end":"hold"})");
  const auto began = std::chrono::steady_clock::now();
  const auto silent = xais();
  // The time taken is only printed, so a slow machine cannot fail the test by it.
  const double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error(), "轮询结束但未能获取到图片附件key");
  // A single connection proves that the deadline took effect inside the open stream and not
  // between two connections.
  EXPECT_EQ(connections(), 1);
  EXPECT_EQ(testing::open_connections_to(testing::port_of(tc.core.settings.direct_route.xais_wait_origin)), 0);
  std::printf("[ silent stream ] the wait ended %.0f ms after it began (deadline 300 ms)\n", took);

  // Streams that end cleanly without the key are reconnected until the deadline (one long enough for several
  // connections on a loaded machine).
  reset_sim();
  tc.core.settings.direct_timings.xais_wait_deadline = std::chrono::milliseconds(2000);
  // At 100,000,000 ms, more than 27 hours, the task cannot finish within the test. Each stream is
  // ended after 200 ms, so the 2000 ms deadline leaves room for the three or more connections
  // asked for below.
  sim_->config(json::Value{{"xais_task_ms", 100'000'000}, {"xais_stream_max_ms", 200}});
  const auto never = xais();
  ASSERT_FALSE(never.has_value());
  EXPECT_EQ(never.error(), "轮询结束但未能获取到图片附件key");
  EXPECT_GT(connections(), 2);
}

TEST_F(XaisTest, AddressRequestFailures) {
  // The address request goes to the same origin as the wait, not to the submission origin.
  const std::string att_url = tc.core.settings.direct_route.xais_wait_origin + "/xais/attUrls?att=att-xt1";
  // The wording depends on how far the request got. No reply or a bad status gives 获取下载地址失败; a
  // good status with a body that breaks off or is not JSON gives 解析下载信息失败; JSON without a usable
  // address gives the third form.
  struct Case {
    const char* script;
    std::string error;  // a prefix
  } cases[] = {
      {R"({"route":"xais.att","status":404,"json":{"error":"gone"}})", "获取下载地址失败: HTTP 404 Not Found"},
      {R"({"route":"xais.att","status":599,"text":""})", "获取下载地址失败: HTTP 599 <unknown status code>"},
      {R"({"route":"xais.att","text":"<html>"})", "解析下载信息失败: "},
      {R"({"route":"xais.att","fault":"reset_mid_body"})", "解析下载信息失败: reading the body failed: "},
      // Twice: libcurl sends a request once more when a reused connection dies before any reply byte.
      {R"({"route":"xais.att","fault":"reset_before","times":2})", "获取下载地址失败: GET " + att_url + ": "},
      {R"({"route":"xais.att","json":{"raw":null,"url":"u"}})", R"(解析的下载链接为空: {"raw":null,"url":"u"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    reset_sim();
    sim_->config(json::Value{{"xais_task_ms", 0}});
    sim_->script(json::Value::parse(c.script));
    const auto result = xais();
    ASSERT_FALSE(result.has_value()) << c.script;
    // Only the beginning is compared, since the rest can be text from the parser or the transport.
    EXPECT_EQ(result.error().rfind(c.error, 0), 0u) << result.error();
  }
  // An empty key goes out as it is; the key in the entry is cut to 30 bytes at a character boundary.
  reset_sim();
  // A result of [""] still ends the wait as a success: an empty key is a key, not a missing one.
  script_waits(R"([{"route":"xais.wait","chunks":[{"data":{"result":[""]}}]},
      {"route":"xais.att","json":{"url":"https://r/1.jpg"}}])");
  EXPECT_EQ(xais().value_or(""), "https://r/1.jpg");
  EXPECT_EQ(sim_->log({{"route", "xais.att"}}).at(0)["target"], "/xais/attUrls?att=");
  reset_sim();
  // These are 31 bytes. A cut at 30 would fall inside the ninth character, so the entry keeps 4 +
  // 8 × 3 = 28 bytes and shows eight of them.
  const std::string key = "key-" + std::string("额额额额额额额额额");  // 4 + 27 bytes
  script_waits(R"([{"route":"xais.wait","chunks":[{"data":{"result":[")" + key + R"("]}}]},
      {"route":"xais.att","json":{"url":"https://r/2.jpg"}}])");
  xais();  // the entry comes before the request, whatever the request gives
  const auto s = steps();
  EXPECT_NE(std::find(s.begin(), s.end(), "🎉 文生图 生图完成! 附件 key=key-额额额额额额额额"), s.end());
}

TEST_F(XaisTest, EachRunDrawsItsOwnRequestIdAndKeepsItOnEveryConnection) {
  // The first run meets both 502 replies and gets its key on the third connection; the second run
  // needs only one. That makes the four waits expected below, with indexes 0 to 2 belonging to the
  // first run and 3 to the second.
  script_waits(R"({"route":"xais.wait","status":502,"text":"x","times":2})");
  ASSERT_TRUE(xais().has_value());
  ASSERT_TRUE(xais().has_value());
  const auto starts = sim_->log({{"route", "xais.start"}});
  const auto waits = sim_->log({{"route", "xais.wait"}});
  ASSERT_EQ(starts.size(), 2u);
  ASSERT_EQ(waits.size(), 4u);
  const auto first = log_header(starts[0], "x-request-id");
  const auto second = log_header(starts[1], "x-request-id");
  // The id is drawn per run and not per client or process, as both runs use the same fixture.
  EXPECT_NE(first, second);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(log_header(waits[i], "x-request-id"), first) << i;
  EXPECT_EQ(log_header(waits[3], "x-request-id"), second);
  // The second submission gets its own task id, so its wait must ask for xt2 and not for an id
  // kept from the first run.
  EXPECT_EQ(waits[3]["target"], "/xais/workerTaskWait?id=xt2");
}

}  // namespace
}  // namespace marlix
