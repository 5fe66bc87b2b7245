/*
 * Turns one generation request into server assets and a single task, then reads the reply. Control
 * runs through the login check, the uploads of main image, references and mask, and finally the
 * task request, stopping at the first failure. The asset ids gather in one shared list whose order
 * the server sees. Addresses of new uploads are written to a separate record as they succeed, so
 * they reach the caller even when a later step fails.
 */
#include "server_generation/submit.hpp"

#include <array>
#include <map>

#include "gateway/server_backends.hpp"
#include "gateway/sidecar_log.hpp"
#include "json/builders.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "net/fetch.hpp"
#include "server_generation/media_upload.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"

namespace marlix::server_generation {

namespace asio = boost::asio;

Status read_record(const json::Node& n, GenerateTaskResponse& r) {
  json::RecordReader reader("GenerateTaskResponse");
  reader.field("task_id", r.task_id).field("credits_cost", r.credits_cost).field("result_url", r.result_url);
  return reader.read(n);
}

Result<GenerateTaskResponse> parse_generate_task_response(std::string_view body) {
  return json::read_whole<GenerateTaskResponse>(body);
}

std::string backend_display_label(std::string_view backend) {
  const ServerBackend* known = find_server_backend(backend);
  return std::string(known ? known->label : "服务端");
}

std::string server_error_detail(std::string_view body) {
  // The whole body is the starting detail, so a reply that is not a JSON object, such as plain
  // text from a proxy, is still shown.
  std::string detail(body);
  if (auto parsed = json::parse_value(body); parsed && parsed->is_object()) {
    for (const char* key : {"error", "detail"}) {
      const auto it = parsed->find(key);
      if (it == parsed->end()) continue;
      if (it->is_string()) detail = it->get<std::string>();
      // The first key present decides, whether or not it holds a string. For {"error": {"code":
      // 1}, "detail": "x"} the search stops at "error" and the raw body remains the detail.
      break;
    }
  }
  std::string_view rest = text::trim(detail);
  // Each prefix is tried once, in this order, with the rest trimmed after a match. "xais task
  // failed: 521AI task failed: busy" becomes "busy", while the same two prefixes the other way
  // round lose only the outer one.
  for (std::string_view prefix : {std::string_view("xais task failed:"), std::string_view("521AI task failed:"),
                                  std::string_view("澜影预览提交失败:")}) {
    if (rest.substr(0, prefix.size()) == prefix) rest = text::trim(rest.substr(prefix.size()));
  }
  if (rest.empty()) return "服务端没有返回错误详情";
  return text::take_chars(rest, 300);
}

namespace {

std::string strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

struct ServerLogin {
  std::string server;  // trimmed, without trailing slashes
  std::string token;   // trimmed
};

// The log-in the request carries; its presence (never its value) goes to diagnostics first.
Result<ServerLogin> checked_login(GatewayContext ctx, const GenerationRequest& request) {
  // Both values are normalised before they are tested, so a token of blanks is treated the same as
  // a missing one.
  ServerLogin login{strip_trailing_slashes(text::trim(request.cloud_server)), std::string(text::trim(request.token))};
  ctx.diagnostics.record_event("info", "server_generation_auth_context", "server generation auth context checked",
                               json::sorted_object({{"backend", json::from_text(request.backend)},
                                                    {"has_cloud_server", json::Value(!login.server.empty())},
                                                    {"has_token", json::Value(!login.token.empty())}}));
  if (login.server.empty() || login.token.empty()) return fail("请先登录账号后再开始生成");
  // Past this check the caller may dereference the client pointer without testing it again.
  if (!request.client) return fail("无法连接服务端生图任务: no HTTP client");
  return login;
}

// The remembered address of the main image when the caller has one, else a fresh upload of its file (reported at
// once, so that a later failure of this call does not cost the upload).
asio::awaitable<Status> upload_main_image(GatewayContext ctx, net::HttpClient& client, const MediaUpload& originals,
                                          const GenerationRequest& request, std::vector<std::string>& asset_ids,
                                          UploadedAddresses& fresh) {
  const std::optional<std::string>& remembered = request.input_url;
  // A remembered address is still downloaded and uploaded again, because the task refers to inputs
  // by asset id and not by address. A blank one counts as absent and falls through to the file.
  // With neither, nothing is added and the step succeeds, which is the text-only case.
  if (remembered && !text::is_blank(*remembered)) {
    std::string address(text::trim(*remembered));
    std::string fallback = "pipeline-input.png";
    auto uploaded =
        co_await upload_remote_asset_to_server(ctx, client, originals, std::move(address), std::move(fallback));
    if (!uploaded) co_return fail(uploaded.error());
    asset_ids.push_back(uploaded->asset_id);
  } else if (request.input_path) {
    // A placeholder that one of the two branches below replaces.
    Result<MediaUploadResponse> uploaded = fail("");
    // Bytes prepared earlier spare the read and the image work. They are copied, since the request
    // is const, and are used only when input_path is set too.
    if (request.prepared_input) {
      uploaded = co_await send_prepared_upload(client, originals, *request.prepared_input);
    } else {
      std::string path = *request.input_path;
      uploaded = co_await upload_local_file_to_server(ctx, client, originals, std::move(path));
    }
    if (!uploaded) co_return fail(uploaded.error());
    asset_ids.push_back(uploaded->asset_id);
    // Only this branch records an address; the remembered one is already known to the caller.
    fresh.input_url = uploaded->url;
  }
  co_return ok();
}

// The non-blank reference addresses, fetched and uploaded in order.
asio::awaitable<Status> upload_references(GatewayContext ctx, net::HttpClient& client, const MediaUpload& originals,
                                          const GenerationRequest& request, std::vector<std::string>& asset_ids) {
  // Counts the references actually used, so blanks leave no gaps. For "", "a", "b" the fallback
  // names are reference-1.png and reference-2.png, logged with index 0 and 1. A fallback name is
  // used only when the address itself yields none.
  std::size_t kept = 0;
  for (const std::string& reference : request.reference_urls) {
    if (text::is_blank(reference)) continue;
    ++kept;
    std::string address = reference;
    std::string fallback = "reference-" + std::to_string(kept) + ".png";
    auto uploaded =
        co_await upload_remote_asset_to_server(ctx, client, originals, std::move(address), std::move(fallback));
    // One failed reference fails the whole step, so a task never goes out with fewer references
    // than were asked for.
    if (!uploaded) co_return fail(uploaded.error());
    asset_ids.push_back(uploaded->asset_id);
    ctx.diagnostics.record_event(
        "info", "server_generation_external_reference_uploaded", "external reference url uploaded to server media",
        json::sorted_object({{"index", json::Value(static_cast<std::uint64_t>(kept - 1))},
                             {"url_prefix", json::from_text(text::take_chars(reference, 40))}}));
  }
  co_return ok();
}

// The mask, aligned to the main image, always the last input.
asio::awaitable<Status> upload_mask(GatewayContext ctx, net::HttpClient& client, const MediaUpload& originals,
                                    const GenerationRequest& request, std::vector<std::string>& asset_ids,
                                    UploadedAddresses& fresh) {
  if (!request.mask_path) co_return ok();
  // Works on a copy, as the shared settings are const. The changed kind selects mask preparation
  // as well as the form's "kind" field, and the target size ties the mask to the main image's
  // dimensions.
  MediaUpload masks = originals;
  masks.kind = "masks";
  masks.mask_target = request.input_size;
  std::string path = *request.mask_path;
  auto uploaded = co_await upload_local_file_to_server(ctx, client, std::move(masks), std::move(path));
  if (!uploaded) co_return fail(uploaded.error());
  asset_ids.push_back(uploaded->asset_id);
  fresh.mask_url = uploaded->url;
  co_return ok();
}

// Builds the part of the body that depends on the request. The "execute" flag and the mask
// paragraph are left out here because send_generation_task adds them; adding the paragraph here
// too would put it in the prompt twice.
json::Value task_body(const GenerationRequest& request, const std::vector<std::string>& asset_ids) {
  return json::sorted_object({{"aspect_ratio", json::from_text(request.aspect_ratio)},
                              {"backend", json::from_text(request.backend)},
                              {"input_asset_ids", json::from_text_list(asset_ids)},
                              {"model", json::from_text(request.model)},
                              {"moderation", json::from_optional_text(request.moderation)},
                              {"prompt", json::from_text(request.prompt)},
                              {"quality", json::from_optional_text(request.quality)}});
}

// A success reply must carry a result address; a failure reads as the backend's label and the server's detail.
Result<ServerGenerationResult> read_task_reply(TaskReply reply, std::string_view backend, const std::string& label) {
  // Every kind but Answered returns from the switch, so the code after it can rely on the response
  // having been parsed.
  switch (reply.kind) {
    case TaskReplyKind::Unreachable: return fail("无法连接服务端生图任务: " + reply.detail);
    case TaskReplyKind::Refused:
      return fail(backend_display_label(backend) + "生图失败：" + reply.detail + "（HTTP " +
                  std::to_string(reply.status) + "）");
    case TaskReplyKind::Cut:
    case TaskReplyKind::Unreadable: return fail("服务端生图响应格式异常: " + reply.detail);
    case TaskReplyKind::Answered: break;
  }
  // Trimmed into a string of its own before the response is moved below; a view into the response
  // would not survive that move. A missing address and a blank one both end as empty and fail
  // alike.
  const std::string result_url(reply.response.result_url ? text::trim(*reply.response.result_url) : std::string_view());
  if (result_url.empty()) return fail("服务端任务完成但没有返回结果链接");
  ServerGenerationResult result;
  result.response = std::move(reply.response);
  result.label = label;
  result.result_url = result_url;
  return result;
}

// Runs the steps strictly one after another. Both references point into the frame of
// submit_server_generation, which waits for this coroutine, so they stay valid across each
// suspension.
asio::awaitable<Result<ServerGenerationResult>> submit_with_uploads(GatewayContext ctx,
                                                                    const GenerationRequest& request,
                                                                    UploadedAddresses& fresh) {
  auto login = checked_login(ctx, request);
  if (!login) co_return fail(login.error());
  net::HttpClient& client = *request.client;

  // Progress lines carry the input's file name, or a fixed label for text-only requests; the same
  // label is returned with the result.
  const std::string label =
      request.input_path ? paths::file_name_of_text_or(*request.input_path, "文生图") : std::string("文生图");
  sidecar::emit_sidecar_info(request.progress_sink, label + " 正在上传素材");
  MediaUpload originals;
  originals.server = login->server;
  originals.token = login->token;
  originals.kind = "originals";
  std::vector<std::string> asset_ids;
  // The order of these three calls is the order of the input ids. The mask must come last because
  // the paragraph added to the prompt calls the last image the mask.
  if (auto st = co_await upload_main_image(ctx, client, originals, request, asset_ids, fresh); !st) {
    co_return fail(st.error());
  }
  if (auto st = co_await upload_references(ctx, client, originals, request, asset_ids); !st) co_return fail(st.error());
  if (auto st = co_await upload_mask(ctx, client, originals, request, asset_ids, fresh); !st)
    co_return fail(st.error());

  sidecar::emit_sidecar_info(request.progress_sink, label + " 正在生成");
  if (request.refine) sidecar::emit_sidecar_info(request.progress_sink, label + " 正在应用精修策略");
  json::Value body = task_body(request, asset_ids);
  // The mask flag tests the same field that decides whether upload_mask uploads anything, so the
  // paragraph and the mask asset appear together or not at all.
  TaskReply reply = co_await send_generation_task(client, login->server, login->token, std::move(body),
                                                  request.mask_path.has_value());
  co_return read_task_reply(std::move(reply), request.backend, label);
}

}  // namespace

// Reports each outcome as a reply kind instead of a failed result, leaving the wording to the
// caller. The body must be an object, and with a mask it must hold a string "prompt".
asio::awaitable<TaskReply> send_generation_task(net::HttpClient& client, const std::string& server,
                                                const std::string& token, json::Value body, bool has_mask) {
  body["execute"] = true;
  if (has_mask) body["prompt"] = body["prompt"].get<std::string>() + std::string(kMaskConstraintParagraph);
  // The body comes from the caller and has just gained a key, so its members are collected in a
  // map, which iterates in key order. With the body built by task_body, "execute" lands between
  // "backend" and "input_asset_ids".
  std::map<std::string, json::Value> sorted;
  for (auto it = body.begin(); it != body.end(); ++it) sorted.insert_or_assign(it.key(), it.value());
  net::Request task = net::post_json(server + "/api/generate/task", json::sorted_object(std::move(sorted)));
  net::add_bearer(task, token);
  task.fresh_connection = true;  // the server runs and bills it: never sent twice
  auto response = co_await net::fetch(client, std::move(task));
  TaskReply reply;
  if (!response) {
    // The kind and status keep their defaults, Unreachable and 0, as no answer came.
    reply.detail = response.error();
    co_return reply;
  }
  reply.status = response->status;
  // The status is judged before the body, so a refusal whose body broke off is still Refused. Its
  // detail is then built from empty text and becomes the fixed no-details message.
  if (!response->is_success()) {
    reply.kind = TaskReplyKind::Refused;
    reply.detail = server_error_detail(response->body_error ? std::string() : text::lossy_utf8(response->body));
    co_return reply;
  }
  if (response->body_error) {
    reply.kind = TaskReplyKind::Cut;
    reply.detail = *response->body_error;
    co_return reply;
  }
  auto parsed = parse_generate_task_response(response->body);
  if (!parsed) {
    reply.kind = TaskReplyKind::Unreadable;
    reply.detail = std::move(parsed.error());
    co_return reply;
  }
  reply.kind = TaskReplyKind::Answered;
  reply.response = std::move(*parsed);
  co_return reply;
}

asio::awaitable<ServerSubmission> submit_server_generation(GatewayContext ctx, GenerationRequest request) {
  ServerSubmission submission;
  // The uploads are written straight into the submission through a reference, so the addresses
  // recorded before a failure are returned beside the error. The request is held by value in this
  // frame, which keeps it alive for all the steps.
  submission.result = co_await submit_with_uploads(ctx, request, submission.uploaded);
  co_return submission;
}

}  // namespace marlix::server_generation
