/*
 * Takes one generation through a task service over HTTP: the prepared request is posted to
 * "/v1/videos", the task id is read from the reply, and that path plus the id is then polled until
 * the task ends. run_task_service_generation is the way in, and submission must succeed before
 * polling starts, since the id and the log label come from it. Failures travel upward as a Result,
 * so the first one becomes the answer's address text. The helpers that build the body and read
 * replies work on JSON values alone and do no I/O.
 */
#include "backends/task_polling.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <map>

#include "backends/reply_values.hpp"
#include "backends/texts.hpp"
#include "gateway/sidecar_log.hpp"
#include "json/builders.hpp"
#include "json/writer.hpp"
#include "net/fetch.hpp"
#include "net/reason_phrase.hpp"
#include "support/text.hpp"
#include "upload/reply_text.hpp"

namespace marlix::backends {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

json::Value task_submission_body(const std::string& prompt, const std::string& model, const std::string& ratio,
                                 const std::vector<std::string>& images) {
  std::map<std::string, json::Value> body{
      {"aspect_ratio", json::from_text(ratio)}, {"model", json::from_text(model)}, {"prompt", json::from_text(prompt)}};
  if (!images.empty()) body["image_urls"] = json::from_text_list(images);
  return json::sorted_object(std::move(body));
}

// Accepts text or an integer, so {"id": 42} gives "42". There is no second try: {"id": "",
// "task_id": "a"} gives nothing, because "id" was found and is blank.
std::optional<std::string> outside_task_id(const json::Value& reply) {
  if (!reply.is_object()) return std::nullopt;
  // "id" decides whenever it is there, null included; "task_id" only without it.
  auto it = reply.find("id");
  if (it == reply.end()) it = reply.find("task_id");
  if (it == reply.end()) return std::nullopt;
  std::string id;
  if (it->is_string()) {
    id = it->get<std::string>();
  } else if (const auto n = as_int64(*it)) {
    id = std::to_string(*n);
  } else {
    return std::nullopt;
  }
  // The id becomes the last part of the polled path, so a blank one would address no task.
  if (text::is_blank(id)) return std::nullopt;
  return id;
}

std::optional<std::string> outside_result_url(const json::Value& reply) {
  if (!reply.is_object()) return std::nullopt;
  // "url" is looked up only when "video_url" is absent; a "video_url" that is not text gives
  // nothing, even beside a usable "url".
  auto it = reply.find("video_url");
  if (it == reply.end()) it = reply.find("url");
  if (it == reply.end() || !it->is_string()) return std::nullopt;
  std::string url = it->get<std::string>();
  // Some services escape "&" in addresses as the literal six characters \u0026.
  for (std::size_t at = url.find("\\u0026"); at != std::string::npos; at = url.find("\\u0026", at + 1)) {
    url.replace(at, 6, "&");
  }
  if (text::is_blank(url)) return std::nullopt;
  return url;
}

// Goes from the most specific text to the least: "error" as text, "error" as an object, the
// top-level "message", then the reply itself. {"error": {"code": "E1", "message": "no quota"}}
// gives "[E1] no quota"; a code that is not text shows as "unknown".
std::string outside_task_error_detail(const json::Value& reply) {
  if (reply.is_object()) {
    if (const auto error = reply.find("error"); error != reply.end()) {
      if (error->is_string()) return error->get<std::string>();
      if (error->is_object()) {
        const auto code = error->find("code");
        const auto message = error->find("message");
        return "[" + (code != error->end() && code->is_string() ? code->get<std::string>() : std::string("unknown")) +
               "] " + (message != error->end() && message->is_string() ? message->get<std::string>() : std::string());
      }
    }
    // Also reached when "error" is there but is neither text nor an object, for example null.
    if (const auto message = reply.find("message"); message != reply.end() && message->is_string()) {
      return message->get<std::string>();
    }
  }
  return "(完整响应: " + text::take_chars(json::write(reply), 300) + ")";
}

namespace {

// Carries the label along with the id because the prepared task it comes from ends with
// submit_task.
struct SubmittedTask {
  std::string id;
  std::string label;  // the file name the log lines give
};

// Prepares the inputs, posts the task and reads its id from the reply.
asio::awaitable<Result<SubmittedTask>> submit_task(DirectRoute route, DiagnosticsSink& diagnostics,
                                                   const TaskServiceTexts& service, const TaskServiceEndpoint& endpoint,
                                                   const OutsideClientRequest& request, UploadedAddresses& uploaded) {
  const ServiceProfile& profile = service.profile;
  auto prepared = co_await prepare_outside_task(route, diagnostics, profile, request, uploaded);
  if (!prepared) co_return fail(prepared.error());

  Submission submission;
  submission.url = endpoint.origin + "/v1/videos";
  submission.key = endpoint.key;
  submission.origin_shown = endpoint.origin;
  submission.body = task_submission_body(prepared->prompt, prepared->model, request.aspect_ratio, prepared->images);
  // Copied first, because the submission is moved away below while the failure text still needs
  // the address.
  const std::string submit_url = submission.url;
  auto response = co_await submit_outside_task(diagnostics, profile, request, *prepared, std::move(submission));
  if (!response) co_return fail(response.error());
  // A response can arrive and its body still fail to be read, so this comes before the body is
  // parsed.
  if (response->body_error) {
    co_return fail("提交响应格式异常: " + short_failure(*response->body_error, "POST", submit_url));
  }
  auto reply = upload::parse_reply_json(response->body);
  if (!reply) co_return fail("提交响应格式异常: " + reply.error());
  const auto task_id = outside_task_id(*reply);
  if (!task_id) co_return fail("未获取到任务 ID，响应: " + json::write(*reply));

  const std::string& label = prepared->label;
  record_step(diagnostics, profile, fill(service.accepted, {label, *task_id}));
  diagnostics.record_event("info", profile.submitted_event, "task submitted",
                           json::sorted_object({{"api_origin", json::from_text(endpoint.origin)},
                                                {"file_name", json::from_text(label)},
                                                {"task_id", json::from_text(*task_id)}}));
  SubmittedTask submitted{*task_id, label};
  co_return submitted;
}

// Polls the task until it ends, or until failures in a row or the deadline run out; answers its result's address.
asio::awaitable<Result<std::string>> poll_task_result(const DirectRouteTimings& timings, DiagnosticsSink& diagnostics,
                                                      const TaskServiceTexts& service,
                                                      const TaskServiceEndpoint& endpoint,
                                                      const OutsideClientRequest& request, const SubmittedTask& task) {
  const ServiceProfile& profile = service.profile;
  const std::string& label = task.label;
  const std::string task_url = endpoint.origin + "/v1/videos/" + task.id;
  // Fixed once before the first poll; neither progress nor failures extend it.
  const Clock::time_point deadline = Clock::now() + timings.poll_deadline;
  const Clock::time_point start = Clock::now();
  const std::string limit_seconds = whole_seconds(timings.poll_deadline);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  // Counts failures in a row, while `polls` counts each poll made, failed ones included.
  unsigned failures = 0;
  std::uint32_t polls = 0;
  std::uint64_t last_progress = 0;
  for (;;) {
    // Both limits are tested before the pause, so the 60th failure in a row ends the task without
    // another wait. When both are reached, the failure limit gives the text.
    if (failures >= kPollFailureLimit) {
      co_return fail(fill(service.failure_limit,
                          {std::to_string(kPollFailureLimit), whole_seconds(Clock::now() - start), task.id}));
    }
    // The deadline is looked at only here. A poll begun shortly before it still runs to its end,
    // and a result it brings counts.
    if (Clock::now() >= deadline) {
      co_return fail(fill(service.timed_out, {whole_seconds(Clock::now() - start), limit_seconds, task.id}));
    }
    pause.expires_after(timings.poll_pause);
    co_await pause.async_wait(asio::use_awaitable);
    ++polls;
    net::Request poll = net::get_request(task_url);
    poll.headers.push_back({"Authorization", "Bearer " + endpoint.key});
    poll.timeout = std::chrono::seconds(30);
    auto answer = co_await net::fetch(*request.client, std::move(poll));
    if (!answer) {
      ++failures;
      record_step(diagnostics, profile,
                  fill(service.poll_no_response, {label, std::to_string(failures), answer.error()}));
      continue;
    }
    if (answer->status != 200) {
      ++failures;
      record_step(
          diagnostics, profile,
          fill(service.poll_bad_status, {label, net::status_with_phrase(answer->status), std::to_string(failures)}));
      continue;
    }
    // A reply with status 200 ends the row of failures before its body is looked at. Bodies that
    // cannot be read or parsed are therefore logged and polled again, bounded by the deadline and
    // not by the failure limit.
    failures = 0;
    Result<json::Value> state = answer->body_error
                                    ? Result<json::Value>(fail(short_failure(*answer->body_error, "GET", task_url)))
                                    : upload::parse_reply_json(answer->body);
    if (!state) {
      record_step(diagnostics, profile, fill("⚠️ {} 轮询响应解析失败: {}", {label, state.error()}));
      continue;
    }
    // A missing status, or one that is not text, stays empty and matches neither ending below, so
    // polling goes on as it does for other unknown words.
    std::string status;
    std::uint64_t progress = 0;
    if (state->is_object()) {
      if (const auto it = state->find("status"); it != state->end() && it->is_string()) status = it->get<std::string>();
      if (const auto it = state->find("progress"); it != state->end()) progress = as_uint64(*it).value_or(0);
    }
    const std::string elapsed = whole_seconds(Clock::now() - start);
    // Reports a rise at once and otherwise every fifth poll, so a stalled task still shows its
    // elapsed time. Progress 0, 10, 10, 10, 10 in polls 1 to 5 gives lines at poll 2 and poll 5.
    if (progress > last_progress || polls % 5 == 0) {
      sidecar::emit_sidecar_progress(request.progress_sink, diagnostics, profile.progress_event,
                                     fill(service.progress_line, {label, std::to_string(progress), elapsed}),
                                     request.refine);
      // Holds the last reported value, not the highest: if a fifth poll reports 30 after 50, a
      // later 40 counts as a rise again.
      last_progress = progress;
    }
    if (status == "failed") co_return fail(fill(service.failed, {outside_task_error_detail(*state)}));
    if (status == "completed") {
      record_step(diagnostics, profile, fill(service.completed, {label, elapsed}));
      auto url = outside_result_url(*state);
      // Completion is final, so a missing address is a failure here and not a reason to poll
      // again.
      if (!url) co_return fail("任务完成但无 video_url/url 字段，响应: " + json::write(*state));
      co_return std::move(*url);
    }
  }
}

// Takes the endpoint and the request by value: they live in this coroutine's frame, which keeps
// the references held by both steps valid while those are suspended.
asio::awaitable<Result<std::string>> task_result_address(DirectRoute route, DiagnosticsSink& diagnostics,
                                                         const TaskServiceTexts& service, TaskServiceEndpoint endpoint,
                                                         OutsideClientRequest request, UploadedAddresses& uploaded) {
  auto task = co_await submit_task(route, diagnostics, service, endpoint, request, uploaded);
  if (!task) co_return fail(std::move(task.error()));
  co_return co_await poll_task_result(route.timings, diagnostics, service, endpoint, request, *task);
}

}  // namespace

asio::awaitable<AddressAnswer> run_task_service_generation(DirectRoute route, DiagnosticsSink& diagnostics,
                                                           const TaskServiceTexts& service,
                                                           TaskServiceEndpoint endpoint, OutsideClientRequest request) {
  // Stays in this frame while the inner coroutine writes to `uploaded` by reference, so uploads
  // noted before a failure are returned along with its text.
  AddressAnswer answer;
  answer.address = co_await task_result_address(route, diagnostics, service, std::move(endpoint), std::move(request),
                                                answer.uploaded);
  co_return answer;
}

}  // namespace marlix::backends
