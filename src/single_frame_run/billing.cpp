/*
 * Charges a single-frame run by posting its backend, model, ratio and prompt to the account's
 * server, and asks for the money back when a charge cannot be used. Both requests share the same
 * login check and the same way of building an authorised POST. The reply is sorted into a verdict,
 * and only a billed one yields a record with a cost and a task id; the others end in a failure
 * text, two of them after a refund. The refund reports its outcome to the diagnostics alone, so it
 * can be awaited on an error path without hiding the first error.
 */
#include "single_frame_run/billing.hpp"

#include <chrono>

#include "generation_client/billing_reply.hpp"
#include "generation_client/official_presets.hpp"
#include "generation_run/billing_decision.hpp"
#include "json/builders.hpp"
#include "json/writer.hpp"
#include "net/http.hpp"
#include "run_control/run_control.hpp"
#include "support/text.hpp"

namespace marlix::single_frame {

namespace asio = boost::asio;

namespace {

// Limits bodies in the diagnostics only; the failure text returned for a refused billing holds the
// whole body.
constexpr std::size_t kLoggedBodyChars = 500;

// The server never ends in "/", so a path that begins with one can be appended directly.
struct ServerConnection {
  std::string server;
  std::string token;
};

// Address trimmed and stripped of every trailing "/", token trimmed; none unless both remain.
std::optional<ServerConnection> server_connection(const SingleFrameTaskInput& input) {
  if (!input.cloud_server || !input.token) return std::nullopt;
  std::string_view server = text::trim(*input.cloud_server);
  while (!server.empty() && server.back() == '/') server.remove_suffix(1);
  const std::string_view token = text::trim(*input.token);
  // Tested after trimming, so an address of only slashes or a token of only blanks counts as not
  // logged in.
  if (server.empty() || token.empty()) return std::nullopt;
  // Copies both, because the views above point into the caller's input.
  return ServerConnection{std::string(server), std::string(token)};
}

// The path must begin with "/", since the server part has had its trailing ones removed.
net::Request billing_post(const ServerConnection& sc, std::string_view path, const json::Value& body) {
  net::Request r = net::post_json(sc.server + std::string(path), body);
  net::add_bearer(r, sc.token);
  return r;
}

// The steady clock keeps logged durations right when the system time is changed during a request.
std::int64_t millis_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// The billed request's body: the task's backend, model and ratio, or those of the preset's first step.
Result<json::Value> billing_body(const SingleFrameTaskDto& task, std::string prompt) {
  std::string backend = task.backend;
  std::string model = task.model;
  std::string aspect_ratio = task.aspect_ratio;
  // Only this preset replaces the task's own values. Another preset's id is still sent along, but
  // with the task's backend, model and ratio.
  if (task.official_special_id && text::trim(*task.official_special_id) == kRefinePresetId) {
    const OfficialPipeline* pipeline = find_official_pipeline(kRefinePresetId);
    // Stops before any request is sent, so a preset without steps costs nothing.
    if (!pipeline || pipeline->steps.empty()) return fail(std::string("官方特调管线没有可执行步骤"));
    // The task's backend is passed in too, so the resolved step may depend on it; the charge must
    // name what the step uses, not what the task displays.
    auto step = resolve_step_backend(*pipeline, pipeline->steps.front(), task.backend);
    if (!step) return fail(std::move(step.error()));
    backend = step->backend;
    model = step->model;
    aspect_ratio = step->aspect_ratio;
  }
  return json::sorted_object({{"aspect_ratio", json::from_text(aspect_ratio)},
                              {"backend", json::from_text(backend)},
                              {"model", json::from_text(model)},
                              {"moderation", json::Value()},
                              {"official_special_id", json::from_optional_text(task.official_special_id)},
                              {"official_special_name", json::from_optional_text(task.official_special_name)},
                              {"prompt", json::from_text(prompt)},
                              {"quality", json::Value()}});
}

}  // namespace

asio::awaitable<Result<SingleFrameBillingRecord>> create_single_frame_billing_task(
    Core& core, DiagnosticsSink& diagnostics, net::HttpClient& client, const SingleFrameTaskInput& input,
    const SingleFrameTaskDto& task, std::string prompt, std::string trace_id) {
  // Without a server and token the run ends here, before an event is recorded or a request built.
  const auto sc = server_connection(input);
  if (!sc) co_return fail("请先登录账号后再开始单帧生成");

  auto built = billing_body(task, std::move(prompt));
  if (!built) co_return fail(std::move(built.error()));
  // Kept for the diagnostics as well, so the logged backend, model and ratio are those actually
  // sent. The prompt is in the body but left out of the event.
  const json::Value body = std::move(*built);
  const auto started = std::chrono::steady_clock::now();
  diagnostics.record_event("info", "single_frame_billing_start", "creating single frame billing task",
                           json::sorted_object({{"trace_id", json::from_text(trace_id)},
                                                {"task_id", json::from_text(task.id)},
                                                {"backend", body["backend"]},
                                                {"model", body["model"]},
                                                {"aspect_ratio", body["aspect_ratio"]},
                                                {"quality", json::Value()},
                                                {"moderation", json::Value()},
                                                {"official_special_id", body["official_special_id"]},
                                                {"official_special_name", body["official_special_name"]}}));

  net::Request request = billing_post(*sc, "/api/generate/task", body);
  auto reply =
      co_await billing::send_billing_request(client, std::move(request), core.settings.direct_timings.billing_timeout);
  using generation_run::BillingVerdict;
  // Turns both transport failures and server replies into one verdict, so the switch below is the
  // single place where the outcome is decided.
  const generation_run::BillingReading r = generation_run::read_billing_reply(reply);
  switch (r.verdict) {
    case BillingVerdict::Unreachable: co_return fail("无法连接计费网关: " + r.detail);
    case BillingVerdict::Refused: {
      // A body that could not be read gets a fixed text. Otherwise its bytes are made valid UTF-8
      // first, as they go into JSON and into the page's message.
      const std::string text = r.body_unreadable ? std::string("Unknown Gateway Error") : text::lossy_utf8(r.detail);
      diagnostics.record_event(
          "error", "single_frame_billing_failed", "single frame billing task failed",
          json::sorted_object({{"trace_id", json::from_text(trace_id)},
                               {"task_id", json::from_text(task.id)},
                               {"status", json::Value(static_cast<std::int64_t>(r.status))},
                               {"duration_ms", json::Value(millis_since(started))},
                               {"body", json::from_text(text::take_chars(text, kLoggedBodyChars))}}));
      co_return fail("计费任务创建失败 (HTTP " + std::to_string(r.status) + "): " + text);
    }
    case BillingVerdict::Unreadable: co_return fail("计费网关响应格式异常: " + r.detail);
    // With no id there is nothing a refund could name, so unlike the two cases below this one only
    // fails.
    case BillingVerdict::NoTaskId: co_return fail("计费网关未返回任务 ID，已停止生成");
    case BillingVerdict::NoCost:
      // The server has created a task here, so the refund is awaited before the failure is
      // returned. Its own outcome cannot replace that failure.
      co_await refund_single_frame_billing_task(core, diagnostics, r.task_id, client, input);
      co_return fail("计费网关未返回扣费金额，已停止生成以避免免费出图");
    // The rejected amount goes into the message, while the refund needs only the task id.
    case BillingVerdict::CostNotPositive:
      co_await refund_single_frame_billing_task(core, diagnostics, r.task_id, client, input);
      co_return fail("计费网关返回无效扣费金额 " + json::format_plain_decimal(r.credits_cost) +
                     "，已停止生成以避免免费出图");
    // The only verdict that leaves the switch, so below this point the id and a positive cost are
    // present.
    case BillingVerdict::Billed: break;
  }
  const double cost = r.credits_cost;
  SingleFrameBillingRecord record;
  record.credits_cost = cost;
  record.cloud_task_id = r.task_id;
  // Keeps the cost as a whole number beside the double: 1.25 credits become 1250.
  record.cost_thousandths = credits_to_thousandths(cost);
  diagnostics.record_event("info", "single_frame_billing_success", "single frame billing task created",
                           json::sorted_object({{"trace_id", json::from_text(trace_id)},
                                                {"task_id", json::from_text(task.id)},
                                                {"cloud_task_id", json::from_text(record.cloud_task_id)},
                                                {"credits_cost", json::Value(cost)},
                                                {"duration_ms", json::Value(millis_since(started))}}));
  co_return record;
}

// Sends a single request and does not retry. A missing id, no reply and a finished reply each
// leave their own event, so the log tells a refund never sent from one that was refused.
asio::awaitable<void> refund_single_frame_billing_task(Core& core, DiagnosticsSink& diagnostics,
                                                       std::optional<std::string> cloud_task_id,
                                                       net::HttpClient& client, const SingleFrameTaskInput& input) {
  const auto sc = server_connection(input);
  if (!sc) co_return;
  // Checked before sending, because a blank id names no charge. The event carries no details, as
  // there is no id to report.
  if (!cloud_task_id || text::is_blank(*cloud_task_id)) {
    diagnostics.record_event("warning", "single_frame_refund_skipped",
                             "refund skipped because cloud task id is missing", json::Value::object());
    co_return;
  }
  const std::string id(text::trim(*cloud_task_id));
  net::Request request = billing_post(*sc, "/api/generate/refund", json::Value{{"task_id", id}});
  auto reply =
      co_await billing::send_billing_request(client, std::move(request), core.settings.direct_timings.refund_timeout);
  // No reply at all: whether the server made the refund is unknown here, so the id is logged for
  // tracing the charge.
  if (!reply) {
    diagnostics.record_event(
        "warning", "single_frame_refund_failed", "refund request failed",
        json::sorted_object({{"error", json::from_text(reply.error())}, {"cloud_task_id", json::from_text(id)}}));
    co_return;
  }
  json::Value body;
  // The body is recorded only when the status is not a success and the body could be read;
  // otherwise the event holds a default Value in its place.
  if (!reply->is_success() && !reply->body_error) {
    body = json::from_text(text::take_chars(text::lossy_utf8(reply->body), kLoggedBodyChars));
  }
  // One event covers both results: a success status is logged as info, any other as a warning with
  // the status and the shortened body.
  diagnostics.record_event(reply->is_success() ? "info" : "warning", "single_frame_refund_finished",
                           "refund request finished",
                           json::sorted_object({{"status", json::Value(static_cast<std::int64_t>(reply->status))},
                                                {"body", body},
                                                {"cloud_task_id", json::from_text(id)}}));
}

}  // namespace marlix::single_frame
