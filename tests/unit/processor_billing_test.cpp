// Direct-route billing of batch items: what every billing reply means (billed, retried, failed for good, refunded
// first), and refunds against the simulator: what is sent, what is logged, and that a refund is asked once.
#include <gtest/gtest.h>

#include "await.hpp"
#include "net/client.hpp"
#include "processor/billing.hpp"
#include "recording_diagnostics.hpp"
#include "sim.hpp"
#include "test_core.hpp"

namespace marlix::testing {
namespace {

using processor::BillingEnd;

billing::BillingReply reply(long status, std::string body, std::optional<std::string> body_error = std::nullopt) {
  billing::BillingReply r;
  r.status = status;
  r.body = std::move(body);
  r.body_error = std::move(body_error);
  return r;
}

TEST(BatchBilling, EveryReplyEndsAsBilledRetriedOrFinalWithItsText) {
  struct Case {
    const char* name;
    Result<billing::BillingReply> reply;
    BillingEnd end;
    std::string text;  // a trailing "*" matches a prefix
    std::string refund_reason = "";
    std::string task_id = "";
  };
  const std::string malformed = "计费网关响应格式异常 - *";
  const std::vector<Case> cases = {
      {"no reply", fail(std::string("Connection refused")), BillingEnd::Retryable,
       "无法连接计费网关 - Connection refused"},
      {"401", reply(401, "bad token"), BillingEnd::Final, "FATAL_ERROR: 积分不足或鉴权失败 - bad token"},
      {"400", reply(400, "x"), BillingEnd::Final, "FATAL_ERROR: 积分不足或鉴权失败 - x"},
      {"499", reply(499, "x"), BillingEnd::Final, "FATAL_ERROR: 积分不足或鉴权失败 - x"},
      {"402 unreadable", reply(402, "", "reset"), BillingEnd::Final,
       "FATAL_ERROR: 积分不足或鉴权失败 - Unknown Gateway Error"},
      {"429", reply(429, "slow"), BillingEnd::Retryable, "网关通信失败 (HTTP 429) - slow"},
      {"399", reply(399, "x"), BillingEnd::Retryable, "网关通信失败 (HTTP 399) - x"},
      {"500", reply(500, "down"), BillingEnd::Retryable, "网关通信失败 (HTTP 500) - down"},
      {"2xx unreadable", reply(200, R"({"task_id")", "reset mid-body"), BillingEnd::Retryable,
       "计费网关响应格式异常 - reset mid-body"},
      {"not JSON", reply(200, "<html>"), BillingEnd::Retryable, malformed},
      {"numeric id", reply(200, R"({"task_id":1,"credits_cost":2})"), BillingEnd::Retryable, malformed},
      {"string cost", reply(200, R"({"task_id":"t","credits_cost":"2"})"), BillingEnd::Retryable, malformed},
      {"member twice", reply(200, R"({"task_id":"t","credits_cost":2,"credits_cost":3})"), BillingEnd::Retryable,
       malformed},
      {"other member twice", reply(200, R"({"task_id":"t","credits_cost":2,"x":1,"x":1})"), BillingEnd::Retryable,
       malformed},
      {"array of one", reply(200, R"(["t"])"), BillingEnd::Retryable, malformed},
      {"array of three", reply(200, R"(["t",2,3])"), BillingEnd::Retryable, malformed},
      {"trailing text", reply(200, R"({"task_id":"t","credits_cost":2} x)"), BillingEnd::Retryable, malformed},
      {"no id", reply(200, R"({"credits_cost":2})"), BillingEnd::Retryable, "计费网关未返回任务 ID"},
      {"null id", reply(200, R"({"task_id":null,"credits_cost":2})"), BillingEnd::Retryable, "计费网关未返回任务 ID"},
      {"blank id", reply(200, R"({"task_id":" \t ","credits_cost":2})"), BillingEnd::Retryable,
       "计费网关未返回任务 ID"},
      {"no cost", reply(200, R"({"task_id":" t-1 "})"), BillingEnd::Final, "FATAL_ERROR: 计费网关未返回扣费金额",
       "missing_billing_cost", "t-1"},
      {"null cost", reply(200, R"({"task_id":"t-1","credits_cost":null})"), BillingEnd::Final,
       "FATAL_ERROR: 计费网关未返回扣费金额", "missing_billing_cost", "t-1"},
      {"zero cost", reply(200, R"({"task_id":"t-1","credits_cost":0})"), BillingEnd::Final,
       "FATAL_ERROR: 计费网关返回无效扣费金额 0", "invalid_billing_cost", "t-1"},
      {"negative cost", reply(200, R"({"task_id":"t-1","credits_cost":-2.5})"), BillingEnd::Final,
       "FATAL_ERROR: 计费网关返回无效扣费金额 -2.5", "invalid_billing_cost", "t-1"},
      {"billed", reply(201, "{\"task_id\":\" t-1 \",\"credits_cost\":2,\"other\":{\"a\":[1]}}\r\n"), BillingEnd::Billed,
       "", "", "t-1"},
      {"billed as array", reply(200, R"(["t-2",0.0004])"), BillingEnd::Billed, "", "", "t-2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const processor::BillingDecision d = processor::decide_billing(c.reply);
    EXPECT_EQ(d.end, c.end);
    if (c.text.ends_with("*")) {
      EXPECT_TRUE(d.text.starts_with(c.text.substr(0, c.text.size() - 1))) << d.text;
      EXPECT_GT(d.text.size(), c.text.size()) << "the reader's own words follow";
    } else {
      EXPECT_EQ(d.text, c.text);
    }
    EXPECT_EQ(d.refund_reason.value_or(""), c.refund_reason);
    if (!c.task_id.empty()) {
      EXPECT_EQ(d.task_id, c.task_id);
    }
    // Only the final texts of a charged reply stop the retries.
    EXPECT_EQ(d.text.find("FATAL_ERROR") != std::string::npos, c.end == BillingEnd::Final);
  }
}

class BatchRefund : public ::testing::Test {
 protected:
  void SetUp() override { sim.reset(); }
  void refund(std::optional<std::string> id, std::string server = "") {
    processor::RefundRequest r{std::move(id), server.empty() ? sim.url() : server, "simtok-demo-00000000000000000000",
                               "task_stopped_or_failed"};
    run_awaitable(t.runtime, processor::request_batch_refund(diagnostics, client, std::move(r)));
  }
  // The billed task the simulator knows, so that its own refund route answers.
  std::string billed_task() {
    net::Request r = net::post_json(sim.url() + "/api/generate/task", json::Value{{"prompt", "p"}});
    net::add_bearer(r, "simtok-demo-00000000000000000000");
    auto reply =
        run_awaitable(t.runtime, billing::send_billing_request(client, std::move(r), std::chrono::seconds(10)));
    if (!reply) throw std::runtime_error(reply.error());
    return json::Value::parse(reply->body)["task_id"].get<std::string>();
  }
  json::Value only(const std::string& event) {
    const auto found = diagnostics.named(event);
    EXPECT_EQ(found.size(), 1u) << event;
    return found.empty() ? json::Value() : json::Value{{"level", found[0].level}, {"details", found[0].details}};
  }

  Sim sim;
  TestCore t;
  net::HttpClient client{t.core.http, net::batch_run_profile()};
  RecordingDiagnostics diagnostics;
};

TEST_F(BatchRefund, TheTrimmedIdIsSentOnceAndEveryTwoHundredEndsIt) {
  const std::string id = billed_task();
  // An empty 200, a 204, and a 200 whose body never comes: each ends the refund at its head.
  sim.script(json::Value::array({json::Value{{"route", "generate.refund"}, {"status", 204}, {"text", ""}},
                                 json::Value{{"route", "generate.refund"}, {"status", 200}, {"text", ""}},
                                 json::Value{{"route", "generate.refund"}, {"fault", "stall_body"}}}));
  for (int i = 0; i < 3; ++i) refund("  " + id + "\t");
  const auto sent = sim.log({{"route", "generate.refund"}});
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& e : sent) {
    EXPECT_EQ(e["body_text"], "{\"task_id\":\"" + id + "\"}");
    EXPECT_EQ(log_header(e, "authorization"), "Bearer simtok-demo-00000000000000000000");
  }
  EXPECT_NE(sent[0]["connection"], sent[1]["connection"]) << "a fresh connection for each";
  const auto finished = diagnostics.named("refund_finished");
  ASSERT_EQ(finished.size(), 3u);
  for (const auto& f : finished) {
    EXPECT_EQ(f.level, "info");
    EXPECT_TRUE(f.details["body"].is_null());
    EXPECT_EQ(f.details["cloud_task_id"], id);
    EXPECT_EQ(f.details["reason"], "task_stopped_or_failed");
  }
  EXPECT_EQ(finished[0].details["status"], 204);
  EXPECT_EQ(diagnostics.named("refund_requested").size(), 3u);
}

TEST_F(BatchRefund, RefusedUnreachableAndBlankRefundsAreOnlyLogged) {
  std::string long_body;
  for (int i = 0; i < 2000; ++i) long_body += "退";
  sim.script(json::Value{{"route", "generate.refund"}, {"status", 401}, {"text", long_body}});
  refund("t-9");
  const json::Value refused = only("refund_finished");
  EXPECT_EQ(refused["level"], "warning");
  EXPECT_EQ(refused["details"]["status"], 401);
  EXPECT_EQ(refused["details"]["body"], long_body.substr(0, 500 * 3)) << "500 characters, not bytes";

  refund("t-9", "http://127.0.0.1:" + std::to_string(sim.closed_port()));
  const json::Value unreachable = only("refund_failed");
  EXPECT_EQ(unreachable["level"], "error");
  EXPECT_EQ(unreachable["details"]["cloud_task_id"], "t-9");
  EXPECT_FALSE(unreachable["details"]["error"].get<std::string>().empty());

  refund("   ");
  refund(std::nullopt);
  const auto skipped = diagnostics.named("refund_skipped");
  ASSERT_EQ(skipped.size(), 2u);
  EXPECT_EQ(skipped[0].details.dump(), R"({"reason":"task_stopped_or_failed"})");
  EXPECT_EQ(sim.log({{"route", "generate.refund"}}).size(), 1u) << "nothing sent for a blank id or a closed port";
}

// A refund whose connection dies before any reply byte is logged as failed, never sent a second time.
TEST_F(BatchRefund, ARefundWhoseConnectionDropsIsAskedOnce) {
  sim.script(json::Value{{"route", "generate.refund"}, {"fault", "reset_before"}});
  refund("t-3");
  EXPECT_EQ(diagnostics.named("refund_failed").size(), 1u);
  EXPECT_EQ(sim.log({{"route", "generate.refund"}}).size(), 1u);
}

}  // namespace
}  // namespace marlix::testing
