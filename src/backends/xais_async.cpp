/*
 * Produces an image through a service that reports over an event stream: a task is submitted, its
 * stream is followed until it yields an attachment key, and the key is exchanged for a download
 * address. The three steps run strictly in turn, each needing the id or key of the one before, and
 * the first failure ends the run. Waiting may take several connections, which share one deadline
 * and one count of failures in a row. The same request id accompanies the submission and each
 * connection of the wait.
 */
#include "backends/xais_async.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <variant>

#include "backends/prepare.hpp"
#include "backends/reply_values.hpp"
#include "backends/texts.hpp"
#include "backends/xais_stream.hpp"
#include "gateway/sidecar_log.hpp"
#include "json/builders.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "net/fetch.hpp"
#include "net/reason_phrase.hpp"
#include "support/ids.hpp"
#include "support/text.hpp"
#include "upload/reply_text.hpp"

namespace marlix::backends {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr ServiceProfile kXais{
    .default_model = kXaisDefaultModel,
    .start_event = "xais_start_file",
    .detail_event = "xais_detail",
    .progress_event = "xais_progress",
    .submitted_event = "xais_task_submitted",
    .ratio_line = true,
    .logs_failed_main_upload = true,
    .submit_notice = "🚀 {} 提交任务到 {} (model={})...",
    .notice_names_origin = true,
    .refused_text = "FATAL_ERROR: 鉴权/额度失败 (HTTP {}) {}",
    .rejected_text = "任务提交失败: HTTP {} {}",
};

std::string decimal(std::int64_t n) {
  return std::to_string(n);
}

}  // namespace

json::Value xais_submission_body(const std::string& prompt, const std::string& model, const std::string& ratio,
                                 const std::vector<std::string>& images) {
  // Decides two members that belong together: "input": "REF" inside "custom_field" and the list
  // under "ref". Without images both are left out.
  const bool with_images = !images.empty();
  json::Value custom =
      with_images
          ? json::sorted_object({{"input", json::from_text("REF")}, {"outputFormat", json::from_text("image/jpeg")}})
          : json::sorted_object({{"outputFormat", json::from_text("image/jpeg")}});
  std::map<std::string, json::Value> body{{"custom_field", std::move(custom)},
                                          {"model", json::from_text(model)},
                                          {"prompt", json::from_text(prompt)},
                                          {"ratio", json::from_text(ratio)}};
  if (with_images) body["ref"] = json::from_text_list(images);
  return json::sorted_object(std::move(body));
}

// Reads the id from several reply shapes: the JSON text "abc", the number 123, the object {"data":
// {"id": 7}}, or plain text that is not JSON at all.
Result<std::string> xais_task_id(std::string_view reply_text) {
  std::string id;
  auto value = json::parse_value(reply_text);
  if (!value) {
    id = std::string(text::trim(reply_text));
  } else if (value->is_string()) {
    id = value->get<std::string>();
  } else if (value->is_number()) {
    const auto n = as_int64(*value);
    // A number that as_int64 does not give as an integer keeps the spelling it had in the reply.
    id = n ? decimal(*n) : std::string(text::trim(reply_text));
  } else {
    const json::Value* found = nullptr;
    if (value->is_object()) {
      const auto data = value->find("data");
      if (data != value->end() && data->is_object()) {
        const auto member = data->find("id");
        if (member != data->end()) found = &*member;
      }
    }
    // Reached by null, true, arrays and objects without "id" in a "data" object.
    if (!found) return fail("任务提交返回异常结构: " + upload::cut_at_char_boundary(reply_text, 200));
    // An "id" that is neither text nor an integer leaves `id` empty and so ends in the empty-id
    // failure below, not in the one above.
    if (found->is_string()) {
      id = found->get<std::string>();
    } else if (const auto n = as_int64(*found)) {
      id = decimal(*n);
    }
  }
  // Also catches an empty reply, which fails to parse and is trimmed to nothing.
  if (id.empty()) return fail("任务提交返回空 task_id");
  return id;
}

Result<std::string> xais_attachment_address(const json::Value& reply) {
  if (reply.is_object()) {
    // The first of the five names present decides, even when its value is null.
    for (const char* key : {"raw", "download", "image", "url", "webp"}) {
      const auto it = reply.find(key);
      if (it == reply.end()) continue;
      if (it->is_string()) return it->get<std::string>();
      // Ends the search by name but not the function. {"raw": null, "alt": "a"} goes on to the
      // first entry and gives "a"; {"raw": null, "url": "u"} fails, because its first entry is the
      // null itself.
      break;
    }
    // Nothing usable under the five names: the first entry, which with sorted keys is the smallest.
    if (!reply.empty() && reply.begin()->is_string()) return reply.begin()->get<std::string>();
  }
  return fail("解析的下载链接为空: " + json::write(reply));
}

namespace {

// How one connection ended, as the reconnecting loop needs it. Key and TaskError finish the whole
// wait, Broken counts as a failure, and Clean, which also stands for a passed deadline, clears the
// count.
struct StreamOutcome {
  enum class Kind { Key, TaskError, Broken, Clean };
  Kind kind = Kind::Clean;
  std::string text;  // the key, or the task error text
};

asio::awaitable<StreamOutcome> read_stream(net::ResponseStream& stream, asio::steady_timer& deadline_timer,
                                           Clock::time_point deadline, DiagnosticsSink& diagnostics,
                                           const XaisWait& wait) {
  // Lives as long as the connection, so the pieces of one stream pass through the same reader in
  // order, and a reconnect starts with a fresh one.
  XaisStreamReader reader;
  for (;;) {
    // A silent open stream ends when the deadline passes, not never.
    auto piece = co_await (stream.next_chunk() || deadline_timer.async_wait(asio::use_awaitable));
    // Index 1 means that the timer won the race; the operator then cancels the pending read. A
    // failed read comes back as a Result and so wins the race like a piece does.
    if (piece.index() == 1) co_return StreamOutcome{};
    // A piece after the deadline is discarded unread, even one that would carry the key.
    if (Clock::now() > deadline) co_return StreamOutcome{};
    auto& read = std::get<0>(piece);
    if (!read) {
      record_step(diagnostics, kXais, fill("⚠️ {} SSE 流中断: {}", {wait.label, read.error()}));
      co_return StreamOutcome{StreamOutcome::Kind::Broken, {}};
    }
    // A successful read without a piece is the regular end of the stream.
    if (!*read) co_return StreamOutcome{};
    // Events are handled in order, and the first key or error returns at once, dropping whatever
    // follows it in the same piece.
    for (const XaisStreamEvent& event : reader.feed(**read)) {
      switch (event.kind) {
        case XaisStreamEvent::Kind::Progress:
          sidecar::emit_sidecar_progress(wait.progress_sink, diagnostics, kXais.progress_event,
                                         fill("⏳ {} 生图进度: {}%", {wait.label, decimal(event.progress)}),
                                         wait.refine);
          break;
        case XaisStreamEvent::Kind::Error:
          co_return StreamOutcome{StreamOutcome::Kind::TaskError, xais_task_error_text(event.text)};
        case XaisStreamEvent::Kind::Key: co_return StreamOutcome{StreamOutcome::Kind::Key, event.text};
      }
    }
  }
}

}  // namespace

// Connects again and again until a key arrives, the task reports an error, too many connections
// fail in a row or the deadline passes. A stream that merely ends without a key is no failure: it
// leads to a pause and a new connection.
asio::awaitable<Result<std::string>> wait_for_xais_attachment_key(DirectRoute route, DiagnosticsSink& diagnostics,
                                                                  XaisWait wait) {
  const DirectRouteTimings& timings = route.timings;
  const DirectRouteSettings& settings = route.settings;
  const std::string wait_url = settings.xais_wait_origin + "/xais/workerTaskWait?id=" + wait.task_id;
  const Clock::time_point deadline = Clock::now() + timings.xais_wait_deadline;
  const auto executor = co_await asio::this_coro::executor;
  // Armed once for the whole wait and raced against each connect and each read. Losing a race
  // cancels only that wait, not the expiry, so the timer can be reused.
  asio::steady_timer deadline_timer(executor, deadline);
  asio::steady_timer pause(executor);
  std::optional<std::string> key;
  unsigned failures = 0;
  // Numbers all connections for the progress line, while `failures` falls back to 0 after a clean
  // end.
  unsigned connection = 0;
  for (;;) {
    if (key || Clock::now() >= deadline) break;
    ++connection;
    sidecar::emit_sidecar_progress(wait.progress_sink, diagnostics, kXais.progress_event,
                                   fill("⏳ {} SSE 连接中 (第{}次)...", {wait.label, std::to_string(connection)}),
                                   wait.refine);
    // The pause after a clean end; the failure branches below replace it.
    Clock::duration pause_for = timings.xais_end_pause;
    {
      net::Request request = net::get_request(wait_url);
      request.headers.push_back({"Authorization", "Bearer " + settings.xais_service_key});
      request.headers.push_back({"x-request-id", wait.request_id});
      auto opened = co_await (net::open_stream(*wait.client, std::move(request)) ||
                              deadline_timer.async_wait(asio::use_awaitable));
      if (opened.index() == 1) {
        failures = 0;  // the deadline passed before the reply's head: as a stream ending at the deadline
      } else if (auto& stream = std::get<0>(opened); !stream) {
        ++failures;
        record_step(
            diagnostics, kXais,
            fill("⚠️ {} SSE 连接失败 (第{}次): {}", {wait.label, std::to_string(failures), stream.error()}));
        pause_for = timings.xais_failure_pause;
      } else if (stream->status() != 200) {
        // The body of such a reply is not read; the status alone makes it a failure.
        ++failures;
        record_step(diagnostics, kXais,
                    fill("⚠️ {} SSE 返回 HTTP {} (第{}次)",
                         {wait.label, net::status_with_phrase(stream->status()), std::to_string(failures)}));
        pause_for = timings.xais_failure_pause;
      } else {
        StreamOutcome outcome = co_await read_stream(*stream, deadline_timer, deadline, diagnostics, wait);
        switch (outcome.kind) {
          case StreamOutcome::Kind::Key:
            key = std::move(outcome.text);
            continue;  // no pause: the loop top ends the wait
          // The service's own verdict on the task, so connecting again would not help.
          case StreamOutcome::Kind::TaskError: co_return fail(std::move(outcome.text));
          case StreamOutcome::Kind::Broken:
            ++failures;
            pause_for = timings.xais_failure_pause;
            break;
          case StreamOutcome::Kind::Clean: failures = 0; break;
        }
      }
    }  // the stream is released here, before the pause
    pause.expires_after(pause_for);
    co_await pause.async_wait(asio::use_awaitable);
    // Checked after the pause and ahead of the deadline test at the loop top. The last failure
    // therefore still waits its pause, and reaching the limit gives this text even when the
    // deadline has passed meanwhile.
    if (failures >= kXaisFailureLimit) co_return fail("SSE轮询连续异常断开");
  }
  // Only the deadline leads here without a key, as the other endings return from inside the loop.
  if (!key) co_return fail("轮询结束但未能获取到图片附件key");
  co_return std::move(*key);
}

asio::awaitable<Result<std::string>> fetch_xais_attachment_url(DirectRoute route, DiagnosticsSink& diagnostics,
                                                               net::HttpClient& client, std::string label,
                                                               std::string key) {
  const DirectRouteSettings& settings = route.settings;
  // Only the log line shortens the key; the address below needs it whole.
  record_step(diagnostics, kXais, fill("🎉 {} 生图完成! 附件 key={}", {label, upload::cut_at_char_boundary(key, 30)}));
  record_step(diagnostics, kXais, fill("📥 {} 正在获取下载地址...", {label}));
  const std::string url = settings.xais_wait_origin + "/xais/attUrls?att=" + key;
  net::Request request = net::get_request(url);
  request.headers.push_back({"Authorization", "Bearer " + settings.xais_service_key});
  request.timeout = std::chrono::seconds(30);
  auto response = co_await net::fetch(client, std::move(request));
  if (!response) co_return fail("获取下载地址失败: " + response.error());
  // Tested before `body_error`, so a bad status is what gets reported even when its body could not
  // be read either.
  if (response->status != 200) co_return fail("获取下载地址失败: HTTP " + net::status_with_phrase(response->status));
  if (response->body_error) co_return fail("解析下载信息失败: " + short_failure(*response->body_error, "GET", url));
  auto reply = upload::parse_reply_json(response->body);
  if (!reply) co_return fail("解析下载信息失败: " + reply.error());
  co_return xais_attachment_address(*reply);
}

namespace {

asio::awaitable<Result<std::string>> xais_result_address(DirectRoute route, DiagnosticsSink& diagnostics,
                                                         OutsideClientRequest request, UploadedAddresses& uploaded) {
  auto prepared = co_await prepare_outside_task(route, diagnostics, kXais, request, uploaded);
  if (!prepared) co_return fail(prepared.error());
  const DirectRouteSettings& settings = route.settings;

  Submission submission;
  submission.url = settings.xais_submit_origin + "/xais/workerTaskStart";
  submission.key = settings.xais_service_key;
  submission.origin_shown = settings.xais_submit_origin;
  submission.body = xais_submission_body(prepared->prompt, prepared->model, request.aspect_ratio, prepared->images);
  submission.request_id = ids::random_alphanumeric(11);
  // Copied, like the address after it, before the submission is moved away: the wait sends this id
  // again as "x-request-id".
  const std::string request_id = *submission.request_id;
  const std::string submit_url = submission.url;
  auto response = co_await submit_outside_task(diagnostics, kXais, request, *prepared, std::move(submission));
  if (!response) co_return fail(response.error());
  if (response->body_error) co_return fail("读取响应失败: " + short_failure(*response->body_error, "POST", submit_url));
  // The parser also takes plain text, so the body goes in as text and not as an already parsed
  // JSON value.
  auto task_id = xais_task_id(text::lossy_utf8(response->body));
  if (!task_id) co_return fail(task_id.error());

  record_step(diagnostics, kXais, fill("✅ {} 任务已提交, task_id={}", {prepared->label, *task_id}));
  diagnostics.record_event("info", kXais.submitted_event, "task submitted",
                           json::sorted_object({{"file_name", json::from_text(prepared->label)},
                                                {"task_id", json::from_text(*task_id)},
                                                {"submit_origin", json::from_text(settings.xais_submit_origin)}}));
  // Gets its own copies of the label and the ids because it is moved into the waiting coroutine,
  // while `prepared` is needed again for the last step.
  XaisWait wait;
  wait.client = request.client;
  wait.progress_sink = request.progress_sink;
  wait.refine = request.refine;
  wait.label = prepared->label;
  wait.task_id = *task_id;
  wait.request_id = request_id;
  auto key = co_await wait_for_xais_attachment_key(route, diagnostics, std::move(wait));
  if (!key) co_return fail(key.error());
  co_return co_await fetch_xais_attachment_url(route, diagnostics, *request.client, prepared->label, std::move(*key));
}

}  // namespace

asio::awaitable<AddressAnswer> run_xais_generation(DirectRoute route, DiagnosticsSink& diagnostics,
                                                   OutsideClientRequest request) {
  AddressAnswer answer;
  // `uploaded` is filled by reference during preparation, so the answer carries the uploads even
  // when a later step fails.
  answer.address = co_await xais_result_address(route, diagnostics, std::move(request), answer.uploaded);
  co_return answer;
}

}  // namespace marlix::backends
