#include "server_generation/submit.hpp"

#include <array>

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
  const std::string_view id = text::trim(backend);
  if (id == "xais") return "默认";
  if (id == "521.VE") return "备用";
  if (id == "marlix_preview" || id == "澜影预览") return "澜影预览";
  return "服务端";
}

std::string server_error_detail(std::string_view body) {
  std::string detail(body);
  if (auto parsed = json::parse_value(body); parsed && parsed->is_object()) {
    for (const char* key : {"error", "detail"}) {
      const auto it = parsed->find(key);
      if (it == parsed->end()) continue;
      if (it->is_string()) detail = it->get<std::string>();
      break;
    }
  }
  std::string_view rest = text::trim(detail);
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

}  // namespace

asio::awaitable<Result<ServerGenerationResult>> submit_server_generation(GatewayContext ctx,
                                                                         GenerationRequest request) {
  const std::string server = strip_trailing_slashes(text::trim(request.cloud_server));
  const std::string token(text::trim(request.token));
  ctx.diagnostics.record_event("info", "server_generation_auth_context", "server generation auth context checked",
                               json::sorted_object({{"backend", json::from_text(request.backend)},
                                                    {"has_cloud_server", json::Value(!server.empty())},
                                                    {"has_token", json::Value(!token.empty())}}));
  if (server.empty() || token.empty()) co_return fail("请先登录账号后再开始生成");
  if (!request.client) co_return fail("无法连接服务端生图任务: no HTTP client");
  net::HttpClient& client = *request.client;

  const std::string label =
      request.input_path ? paths::file_name_of_text_or(*request.input_path, "文生图") : std::string("文生图");
  sidecar::emit_sidecar_info(request.progress_sink, label + " 正在上传素材");

  std::vector<std::string> input_asset_ids;
  MediaUpload originals;
  originals.server = server;
  originals.token = token;
  originals.kind = "originals";

  const std::optional<std::string> remembered =
      request.input_url && *request.input_url ? **request.input_url : std::optional<std::string>();
  if (remembered && !text::is_blank(*remembered)) {
    std::string address(text::trim(*remembered));
    std::string fallback = "pipeline-input.png";
    auto uploaded = co_await upload_remote_asset_to_server(ctx, client, originals, std::move(address),
                                                           std::move(fallback));
    if (!uploaded) co_return fail(uploaded.error());
    input_asset_ids.push_back(uploaded->asset_id);
  } else if (request.input_path) {
    std::string path = *request.input_path;
    auto uploaded = co_await upload_local_file_to_server(ctx, client, originals, std::move(path));
    if (!uploaded) co_return fail(uploaded.error());
    input_asset_ids.push_back(uploaded->asset_id);
    if (request.input_url) *request.input_url = uploaded->url;
  }

  std::size_t kept = 0;
  for (const std::string& reference : request.reference_urls) {
    if (text::is_blank(reference)) continue;
    ++kept;
    std::string address = reference;
    std::string fallback = "reference-" + std::to_string(kept) + ".png";
    auto uploaded = co_await upload_remote_asset_to_server(ctx, client, originals, std::move(address),
                                                           std::move(fallback));
    if (!uploaded) co_return fail(uploaded.error());
    input_asset_ids.push_back(uploaded->asset_id);
    ctx.diagnostics.record_event(
        "info", "server_generation_external_reference_uploaded", "external reference url uploaded to server media",
        json::sorted_object({{"index", json::Value(static_cast<std::uint64_t>(kept - 1))},
                             {"url_prefix", json::from_text(text::take_chars(reference, 40))}}));
  }

  if (request.mask_path) {
    MediaUpload masks = originals;
    masks.kind = "masks";
    masks.mask_target = request.input_size;
    std::string path = *request.mask_path;
    auto uploaded = co_await upload_local_file_to_server(ctx, client, std::move(masks), std::move(path));
    if (!uploaded) co_return fail(uploaded.error());
    input_asset_ids.push_back(uploaded->asset_id);
    if (request.mask_url) *request.mask_url = uploaded->url;
  }

  sidecar::emit_sidecar_info(request.progress_sink, label + " 正在生成");
  std::string prompt = request.prompt;
  if (request.mask_path) prompt += kMaskConstraintParagraph;
  if (request.refine) sidecar::emit_sidecar_info(request.progress_sink, label + " 正在应用精修策略");

  const json::Value body = json::sorted_object({{"aspect_ratio", json::from_text(request.aspect_ratio)},
                                                {"backend", json::from_text(request.backend)},
                                                {"execute", json::Value(true)},
                                                {"input_asset_ids", json::from_text_list(input_asset_ids)},
                                                {"model", json::from_text(request.model)},
                                                {"moderation", json::from_optional_text(request.moderation)},
                                                {"prompt", json::from_text(prompt)},
                                                {"quality", json::from_optional_text(request.quality)}});
  net::Request task = net::post_json(server + "/api/generate/task", body);
  net::add_bearer(task, token);
  task.fresh_connection = true;  // the server runs and bills it: never sent twice
  auto response = co_await net::fetch(client, std::move(task));
  if (!response) co_return fail("无法连接服务端生图任务: " + response.error());
  if (response->is_success()) {
    if (response->body_error) co_return fail("服务端生图响应格式异常: " + *response->body_error);
    auto parsed = parse_generate_task_response(response->body);
    if (!parsed) co_return fail("服务端生图响应格式异常: " + parsed.error());
    const std::string result_url(parsed->result_url ? text::trim(*parsed->result_url) : std::string_view());
    if (result_url.empty()) co_return fail("服务端任务完成但没有返回结果链接");
    ServerGenerationResult result;
    result.response = std::move(*parsed);
    result.label = label;
    result.result_url = result_url;
    co_return result;
  }
  const std::string reply = response->body_error ? std::string() : text::lossy_utf8(response->body);
  co_return fail(backend_display_label(request.backend) + "生图失败：" + server_error_detail(reply) + "（HTTP " +
                 std::to_string(response->status) + "）");
}

}  // namespace marlix::server_generation
