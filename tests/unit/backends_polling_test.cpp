// The ai521 and dbgoc clients: the reply readers, then against the simulator the polling loop with its progress
// lines, its failure and wait limits, and each service's texts.
#include <gtest/gtest.h>

#include <regex>

#include "backends/mod.hpp"
#include "backends/task_polling.hpp"
#include "backends/task_services.hpp"
#include "backends_fixture.hpp"
#include "generation_client/generate.hpp"
#include "upload/reply_text.hpp"

namespace marlix {
namespace {

using testing::log_header;

// Checks the shared reply readers on literal JSON, then drives both polling clients through one
// table, so that a single test body covers both services. A turn of the loop scripts the
// simulator's poll replies before the call, runs the client to its end, and then compares the
// returned address or error, the diagnostics and the simulator's request log. A simulator reset
// drops neither diagnostics nor page events: they gather through a whole test, and services are
// told apart by event names built from the service's name. The exact texts matter here, prefixes
// and punctuation included.
json::Value reply(const std::string& text) {
  return upload::parse_reply_json(text).value();
}

TEST(TaskReplies, TaskIdResultAddressAndFailureDetail) {
  // A string id is kept as it came, outer blanks included, but one made only of blanks counts as
  // no id. Whole numbers become decimal text; a fraction, a boolean and 9223372036854775808, one
  // past the largest signed 64-bit value, give none.
  const std::pair<const char*, std::optional<std::string>> ids[] = {
      {R"({"id":"ai521-1","task_id":"x"})", "ai521-1"},
      {R"({"task_id":12345})", "12345"},
      {R"({"id":-7})", "-7"},
      {R"({"id":" x "})", " x "},
      {R"({"id":null,"task_id":"t"})", std::nullopt},  // "id" decides even when null
      {R"({"id":"  "})", std::nullopt},
      {R"({"id":1.5})", std::nullopt},
      {R"({"id":9223372036854775808})", std::nullopt},
      {R"({"id":true})", std::nullopt},
      {R"({"other":"x"})", std::nullopt},
      {R"(["x"])", std::nullopt},
  };
  for (const auto& [text, id] : ids) EXPECT_EQ(backends::outside_task_id(reply(text)), id) << text;

  const std::pair<const char*, std::optional<std::string>> urls[] = {
      {R"({"video_url":"https://r/v?a=1\\u0026b=2\\u0026c=3","url":"u"})", "https://r/v?a=1&b=2&c=3"},
      {R"({"url":"u"})", "u"},
      {R"({"video_url":" v "})", " v "},
      {R"({"video_url":null,"url":"u"})", std::nullopt},  // a present video_url does not fall back
      {R"({"video_url":"  "})", std::nullopt},
      {R"({"url":5})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& [text, url] : urls) EXPECT_EQ(backends::outside_result_url(reply(text)), url) << text;

  const std::string long_message(400, 'm');
  // A string under "error" wins even when empty. An object gives "[code] message", where a numeric
  // code reads as "unknown" and a missing message leaves the trailing space; any other type falls
  // through to "message". With neither, the reply is dumped with sorted keys, which is why
  // "progress" comes before "status", and cut to 300 characters: the 6 of {"z":" plus 294 of the
  // 400 m's. The closing bracket is added after the cut.
  const std::pair<std::string, std::string> details[] = {
      {R"({"error":"quota"})", "quota"},
      {R"({"error":""})", ""},
      {R"({"error":{"code":500,"message":"boom"}})", "[unknown] boom"},
      {R"({"error":{"code":"E1"}})", "[E1] "},
      {R"({"error":5,"message":"m"})", "m"},
      {R"({"message":"m"})", "m"},
      {R"({"status":"failed","progress":3})", R"((完整响应: {"progress":3,"status":"failed"}))"},
      {R"({"z":")" + long_message + R"("})", "(完整响应: " + (R"({"z":")" + long_message).substr(0, 300) + ")"},
  };
  for (const auto& [text, detail] : details) {
    EXPECT_EQ(backends::outside_task_error_detail(reply(text)), detail) << text;
  }
  // With no images the body has no image list at all, while an empty aspect ratio is still sent as
  // an empty string.
  EXPECT_EQ(backends::task_submission_body("p", "m", "", {}).dump(), R"({"aspect_ratio":"","model":"m","prompt":"p"})");
}

// One row per service. The name is also the stem of its diagnostics events and of its task ids, so
// it must match what the client writes; the route is the simulator's name for the poll request,
// used both to script replies and to filter the log.
struct PolledService {
  const char* name;
  const char* backend;
  const char* poll_route;
  const char* prefix;  // "521AI " in the ai521 texts
  backends::OutsideClient client;
};
// The empty prefix of dbgoc makes "{P}" vanish from a template, so one template yields the texts
// of both services.
const PolledService kPolledServices[] = {
    {"ai521", "ai521_async", "ai521.poll", "521AI ", backends::run_ai521_generation},
    {"dbgoc", "dbgoc_async", "dbgoc.poll", "", backends::run_dbgoc_generation},
};

// Adds helpers that turn a table row into a call, its recorded messages and its expected texts.
class TaskPollingTest : public testing::DirectRouteTest {
 protected:
  // Calls the client function directly, without the saving layer, and keeps only the address. The
  // reported uploads are dropped, as a plain prompt without images has none to remember.
  Result<std::string> call(const PolledService& s) {
    return run(s.client(tc.core.direct_route(), diagnostics, client_request())).address;
  }
  std::vector<std::string> steps(const PolledService& s) const { return messages_of(std::string(s.name) + "_detail"); }
  // Progress lines have an event of their own, so tests can count them exactly without the other
  // steps getting in the way.
  std::vector<std::string> progress(const PolledService& s) const {
    return messages_of(std::string(s.name) + "_progress");
  }
  // The id expected for the service's first task after a simulator reset. A test that compares ids
  // must therefore make that call before any other for the service.
  std::string task_id(const PolledService& s) { return std::string(s.name) + "-1"; }
  // Fills in the first "{P}" only, and a template without one comes back unchanged. The result
  // often goes into a std::regex, so brackets meant literally must already be escaped in the
  // template.
  std::string text(const PolledService& s, const std::string& tpl) {
    std::string filled = tpl;
    const auto at = filled.find("{P}");
    if (at != std::string::npos) filled.replace(at, 3, s.prefix);
    return filled;
  }
};

// Goes through generate_and_save, which has to find the client from the backend name, whereas the
// other tests here call the client directly. Both turns save into the same directory and expect
// the same file name.
TEST_F(TaskPollingTest, BothServicesFromRequestToSavedFile) {
  for (const PolledService& s : kPolledServices) {
    SCOPED_TRACE(s.name);
    GenerationRequest r;
    r.client = &client;
    r.backend = s.backend;
    r.output_dir = out.string();
    r.prompt = "a cat";
    r.aspect_ratio = "1:1";
    r.progress_sink = &tc.host;
    const auto outcome = run(generate_and_save(tc.core.generation_services(), diagnostics, std::move(r)));
    ASSERT_TRUE(outcome.saved) << outcome.message;
    EXPECT_EQ(outcome.message, "已保存: text-to-image.png");

    // The log is filtered by route, so polls[0] is this service's first poll even in the second
    // turn. The check for an empty log must stay ahead of the indexing.
    const auto polls = sim_->log({{"route", s.poll_route}});
    ASSERT_FALSE(polls.empty());
    EXPECT_EQ(polls[0]["target"], "/v1/videos/" + task_id(s));
    const std::string key = std::string(s.name) == "ai521" ? tc.core.settings.direct_route.ai521_api_key
                                                           : tc.core.settings.direct_route.dbgoc_api_key;
    EXPECT_EQ(log_header(polls[0], "authorization"), "Bearer " + key);
    EXPECT_EQ(polls[0]["body_size"], 0);

    const auto st = steps(s);
    EXPECT_NE(std::find(st.begin(), st.end(), text(s, "✅ 文生图 {P}任务已提交, task_id=") + task_id(s)), st.end());
    // The elapsed seconds depend on the machine, so the pattern leaves them open and fixes
    // everything else.
    EXPECT_TRUE(std::any_of(st.begin(), st.end(), [&](const std::string& m) {
      return std::regex_match(m, std::regex(text(s, "🎉 文生图 {P}生图完成! \\(耗时 [0-9]+s\\)")));
    }));
    // rfind with position 0 tests for a beginning: the result's file name is left open, but it
    // must come from the simulator's file origin.
    EXPECT_TRUE(std::any_of(st.begin(), st.end(), [&](const std::string& m) {
      return m.rfind("📥 文生图 正在下载结果: " + sim_->origin("files") + "/results/", 0) == 0;
    }));
    // Exactly one entry is expected although diagnostics from the first turn are still there,
    // because the event name carries the service's name.
    const auto submitted = diagnostics.named(std::string(s.name) + "_task_submitted");
    ASSERT_EQ(submitted.size(), 1u);
    const std::string origin = std::string(s.name) == "ai521" ? tc.core.settings.direct_route.ai521_api_origin
                                                              : tc.core.settings.direct_route.dbgoc_api_origin;
    // Comparing the whole dump, with its keys in sorted order, also fails on an extra field, so
    // nothing can slip into this entry unnoticed.
    EXPECT_EQ(submitted[0].details.dump(),
              R"({"api_origin":")" + origin + R"(","file_name":"文生图","task_id":")" + task_id(s) + R"("})");
    EXPECT_EQ(submitted[0].message, "task submitted");
    EXPECT_FALSE(progress(s).empty());
  }
  // Runs after both turns, so each key is looked for in the entries and page events of both
  // services.
  EXPECT_EQ(everything_recorded().find(tc.core.settings.direct_route.ai521_api_key), std::string::npos);
  EXPECT_EQ(everything_recorded().find(tc.core.settings.direct_route.dbgoc_api_key), std::string::npos);
}

// A line is written when the progress rises and on every fifth poll, whether or not it rose. The
// ten replies below give lines at polls 1, 5, 7 and 10, with 10, 10, 20 and 0 percent.
TEST_F(TaskPollingTest, ProgressLinesOnRisesAndEveryFifthPoll) {
  for (const PolledService& s : kPolledServices) {
    SCOPED_TRACE(s.name);
    reset_sim();
    const std::string route = s.poll_route;
    // Each script entry answers one poll, and entries are used in the order they were added, so
    // the order of the calls below is the order in which the client sees the replies.
    auto poll = [&](const std::string& body) {
      sim_->script(json::Value{{"route", route}, {"json", json::Value::parse(body)}});
    };
    poll(R"({"status":"processing","progress":10})");                                           // 1: rise
    poll(R"({"status":"processing","progress":10})");                                           // 2
    poll(R"({"status":"queued","progress":10})");                                               // 3
    poll(R"({"status":"processing","progress":12.5})");                                         // 4: reads as 0
    poll(R"({"status":"processing","progress":10})");                                           // 5: every fifth
    poll(R"({"status":"processing","progress":5})");                                            // 6: lower, no line
    poll(R"({"status":"processing","progress":20})");                                           // 7: rise
    poll(R"({"status":"Completed","progress":20,"url":"x"})");                                  // 8: not the word
    poll(R"({"status":"FAILED"})");                                                             // 9
    // Only the exact lower-case status ends the loop, so this entry must come last. Its progress
    // is a string, which reads as 0, and that is the percentage in the fourth line.
    poll(R"({"status":"completed","progress":"12","video_url":"https://r/v?a=1\\u0026b=2"})");  // 10: fifth
    const auto address = call(s);
    ASSERT_TRUE(address.has_value()) << address.error();
    EXPECT_EQ(*address, "https://r/v?a=1&b=2");
    const auto lines = progress(s);
    ASSERT_EQ(lines.size(), 4u);
    // The two 10s are the rise at poll 1 and the fifth poll; the rise to 20 comes at poll 7, and
    // the 0 at poll 10.
    const char* percents[] = {"10", "10", "20", "0"};
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_TRUE(
          std::regex_match(lines[i], std::regex(text(s, "⏳ 文生图 {P}生图进度: ") + percents[i] + "% \\([0-9]+s\\)")))
          << lines[i];
    }
    // Ten requests mean that "Completed" and "FAILED" at polls 8 and 9 did not end the loop and
    // that nothing was asked after the real completion.
    EXPECT_EQ(sim_->log({{"route", route}}).size(), 10u);
  }
  // The page sees only the fixed working line.
  for (const auto& line : sidecar_lines()) {
    // Page events of other types are skipped, since the start notices carry texts of their own.
    if (line["type"] == "progress_update") {
      EXPECT_EQ(line["message"], "⏳ 正在处理中...");
    }
  }
}

TEST_F(TaskPollingTest, SixtyFailedPollsInARowEndTheCallAndA200ResetsTheCount) {
  for (const PolledService& s : kPolledServices) {
    SCOPED_TRACE(s.name);
    reset_sim();
    // A null "times" makes the reply stand for every poll, so only the client's own limit can end
    // the call.
    sim_->script(json::Value{{"route", s.poll_route}, {"status", 502}, {"text", "bad"}, {"times", nullptr}});
    const auto limit = call(s);
    ASSERT_FALSE(limit.has_value());
    EXPECT_TRUE(std::regex_match(limit.error(),
                                 std::regex(text(s, "{P}轮询连续异常 60 次 \\([0-9]+s\\)，task_id=") + task_id(s))))
        << limit.error();
    // The sixtieth failure itself ends the call: there is no sixty-first request, and the warning
    // for number 60 is still written before the error comes back.
    EXPECT_EQ(sim_->log({{"route", s.poll_route}}).size(), 60u);
    EXPECT_EQ(steps(s).back(), text(s, "⚠️ 文生图 {P}轮询返回 HTTP 502 Bad Gateway (第60次)"));

    // 59 failures, a 200 that is not JSON (no failure, but the count starts again), 59 more, then the task.
    reset_sim();
    // The failures add up to 118, but no run is longer than 59. The second run breaks the
    // connection instead of answering with a status, so both kinds of failure are seen to count.
    // Once the entries are used up the simulator answers by itself and the task completes.
    sim_->script(json::Value::parse(
        std::string(R"([{"route":")") + s.poll_route + R"(","status":503,"text":"x","times":59},{"route":")" +
        s.poll_route + R"(","text":"<html>"},{"route":")" + s.poll_route + R"(","fault":"reset_before","times":59}])"));
    const auto survived = call(s);
    ASSERT_TRUE(survived.has_value()) << survived.error();
    const auto st = steps(s);
    EXPECT_TRUE(std::any_of(st.begin(), st.end(), [](const std::string& m) {
      return m.rfind("⚠️ 文生图 轮询响应解析失败: ", 0) == 0;  // the same words for both services
    }));
    // Connection failures occur only after the 200, so number 1 here shows the restarted count;
    // without the restart this one would have been the sixtieth and ended the call.
    EXPECT_TRUE(std::any_of(st.begin(), st.end(), [&](const std::string& m) {
      return m.rfind(text(s, "⚠️ 文生图 {P}轮询请求失败 (第1次): GET "), 0) == 0;
    }));
  }
}

TEST_F(TaskPollingTest, TheWaitLimitEndsATaskThatNeverFinishes) {
  // Must be set before the call. The error states the limit in whole seconds, so 1200 ms appears
  // as "> 1s".
  tc.core.settings.direct_timings.poll_deadline = std::chrono::milliseconds(1200);
  for (const PolledService& s : kPolledServices) {
    SCOPED_TRACE(s.name);
    reset_sim();
    // Replies that are not JSON never count as failures: only the wait limit ends the call.
    sim_->script(json::Value{{"route", s.poll_route}, {"text", "<html>"}, {"times", nullptr}});
    const auto result = call(s);
    ASSERT_FALSE(result.has_value());
    // The waited time is at least the limit; a loaded machine may have the last poll end a second or more later.
    const std::string& error = result.error();
    const std::string head = text(s, "{P}任务超时（");
    const std::string tail = "s > 1s），task_id=" + task_id(s);
    ASSERT_EQ(error.rfind(head, 0), 0u) << error;
    // Makes sure at least one character lies between head and tail; without it the subtraction
    // below could wrap around and substr would take the wrong part.
    ASSERT_GT(error.size(), head.size() + tail.size()) << error;
    ASSERT_EQ(error.substr(error.size() - tail.size()), tail) << error;
    const std::string waited = error.substr(head.size(), error.size() - head.size() - tail.size());
    EXPECT_TRUE(std::regex_match(waited, std::regex("[1-9][0-9]*"))) << error;
  }
}

// The first two cases end at the submission's reply, the other three at the first poll. Texts
// without "{P}" are the same for both services.
TEST_F(TaskPollingTest, SubmissionRepliesFailuresAndAddresslessCompletion) {
  struct Case {
    std::string scripts;
    std::string error;  // "{P}" is the service's prefix; a trailing "*" matches a beginning
  } cases[] = {
      {R"({"route":"{S}.submit","text":"<html>"})", "提交响应格式异常: *"},
      {R"({"route":"{S}.submit","json":{"task_id":"t","id":null}})",
       R"(未获取到任务 ID，响应: {"id":null,"task_id":"t"})"},
      {R"({"route":"{S}.poll","json":{"status":"failed","error":{"code":"insufficient_quota","message":"余额不足"}}})",
       "{P}任务失败: [insufficient_quota] 余额不足"},
      {R"({"route":"{S}.poll","json":{"status":"failed"}})", R"({P}任务失败: (完整响应: {"status":"failed"}))"},
      {R"({"route":"{S}.poll","json":{"status":"completed","video_url":null,"url":"u"}})",
       R"(任务完成但无 video_url/url 字段，响应: {"status":"completed","url":"u","video_url":null})"},
  };
  for (const PolledService& s : kPolledServices) {
    for (const auto& c : cases) {
      reset_sim();
      std::string scripts = c.scripts;
      // "{S}" stands once in each script and is replaced by the service's name to give the
      // simulator's route; a script without it would make replace throw.
      scripts.replace(scripts.find("{S}"), 3, s.name);
      sim_->script(json::Value::parse(scripts));
      const auto result = call(s);
      ASSERT_FALSE(result.has_value()) << scripts;
      const std::string expected = text(s, c.error);
      // The parser's own wording follows the fixed beginning in the starred case, so only the part
      // before the star is compared.
      if (expected.back() == '*') {
        EXPECT_EQ(result.error().rfind(expected.substr(0, expected.size() - 1), 0), 0u) << result.error();
      } else {
        EXPECT_EQ(result.error(), expected);
      }
      // None of these is a do-not-retry failure: only a refused submission is.
      EXPECT_EQ(result.error().find("FATAL_ERROR"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace marlix
