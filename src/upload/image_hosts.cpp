/*
 * Offers one prepared file to three image hosts in a fixed order and returns the first address
 * obtained. Each host has its own coroutine that builds the request, awaits the reply and turns it
 * into either an address or a failure text, so the driver can run them through one
 * function-pointer type. The driver adds the host's label, reports each attempt to the diagnostics
 * sink and collects the failures, which become the result when no host succeeds. A failure of one
 * host therefore never ends the upload while another is left to try.
 */
#include "upload/image_hosts.hpp"

#include <chrono>
#include <optional>
#include <vector>

#include "json/builders.hpp"
#include "json/writer.hpp"
#include "net/fetch.hpp"
#include "net/reason_phrase.hpp"
#include "support/base64.hpp"
#include "support/text.hpp"
#include "upload/reply_text.hpp"

namespace marlix::upload {

namespace asio = boost::asio;
using std::chrono::seconds;

std::string host_label(std::string_view origin) {
  std::string_view rest = origin;
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (!rest.empty() && rest.front() == '[') {
    // Without a closing bracket, find gives npos and npos + 1 wraps to 0, so rest becomes empty
    // and the origin is returned as it came.
    rest = rest.substr(0, rest.find(']') + 1);  // an IPv6 literal keeps its brackets
  } else {
    rest = rest.substr(0, rest.find(':'));
  }
  if (rest.empty()) return std::string(origin);
  return text::ascii_lower(rest);
}

namespace {

// One channel's answer: the address, or its failure text (without the label).
using ChannelResult = Result<std::string>;

// A body whose reading failed counts as empty, so an HTTP failure text never quotes a partial
// reply.
std::string body_text(const net::Response& r) {
  return r.body_error ? std::string() : text::lossy_utf8(r.body);
}

const json::Value* string_at(const json::Value& value, const char* pointer) {
  const json::Value::json_pointer p(pointer);
  // Asked first because at() throws for a missing path. The returned pointer refers into value,
  // which must outlive it.
  if (!value.contains(p)) return nullptr;
  const json::Value& found = value.at(p);
  return found.is_string() ? &found : nullptr;
}

asio::awaitable<ChannelResult> upload_toapis(const ImageHostSettings& settings, net::HttpClient& client,
                                             const PreparedUpload& upload) {
  // Checked before any request is built, so a bad media type costs no network traffic and the next
  // host is tried at once.
  if (auto st = net::check_media_type(upload.mime_type); !st) co_return fail("MIME 错误: " + st.error());
  std::vector<net::FormPart> parts;
  parts.push_back({"file", upload.bytes, upload.file_name, upload.mime_type});
  net::Request request = net::post_multipart(settings.toapis_origin + "/v1/uploads/images", std::move(parts));
  net::add_bearer(request, settings.toapis_api_key);
  request.timeout = seconds(60);
  auto response = co_await net::fetch(client, std::move(request));
  if (!response) co_return fail("请求失败: " + response.error());
  if (response->status != 200) {
    // The start of the body is quoted for its error message; 240 counts characters, so a
    // multi-byte one is not split.
    co_return fail("HTTP " + net::status_with_phrase(response->status) + " " +
                   text::take_chars(body_text(*response), 240));
  }
  // Looked at after the status, so a non-200 reply is reported by its status even if its body
  // could not be read.
  if (response->body_error) co_return fail("JSON 解析失败: " + *response->body_error);
  auto reply = parse_reply_json(response->body);
  if (!reply) co_return fail("JSON 解析失败: " + reply.error());
  // The JSON value true: a string "true" or the number 1 is no success.
  const bool success = reply->is_object() && reply->contains("success") && reply->at("success").is_boolean() &&
                       reply->at("success").get<bool>();
  const json::Value* url = string_at(*reply, "/data/url");
  // Both conditions are needed: an address without success, or success without a text address,
  // ends in the failure below, which quotes the whole reply.
  if (success && url) co_return url->get<std::string>();
  co_return fail("上传失败: " + json::write(*reply));
}

// Sends the image as base64 text in an ordinary form, so the media type is neither checked nor
// sent.
asio::awaitable<ChannelResult> upload_keyed_host(const ImageHostSettings& settings, net::HttpClient& client,
                                                 const PreparedUpload& upload) {
  const std::vector<std::pair<std::string, std::string>> fields{{"key", settings.image_host_api_key},
                                                                {"action", "upload"},
                                                                {"source", base64::encode(upload.bytes)},
                                                                {"format", "json"}};
  net::Request request = net::post_form(settings.image_host_origin + "/api/1/upload", fields);
  // Twice the time the other two hosts get; base64 makes the payload about a third larger.
  request.timeout = seconds(120);
  auto response = co_await net::fetch(client, std::move(request));
  if (!response) co_return fail("请求失败: " + response.error());
  if (response->status != 200) co_return fail("HTTP " + net::status_with_phrase(response->status));
  if (response->body_error) co_return fail("JSON 解析失败: " + *response->body_error);
  auto reply = parse_reply_json(response->body);
  if (!reply) co_return fail("JSON 解析失败: " + reply.error());
  // The first pointer that leads to a string wins, so display_url counts only when url is missing
  // or is not a string.
  for (const char* pointer : {"/image/url", "/image/display_url"}) {
    if (const json::Value* url = string_at(*reply, pointer)) co_return url->get<std::string>();
  }
  co_return fail("响应中无 URL: " + json::write(*reply));
}

asio::awaitable<ChannelResult> upload_file_host(const ImageHostSettings& settings, net::HttpClient& client,
                                                const PreparedUpload& upload) {
  if (auto st = net::check_media_type(upload.mime_type); !st) co_return fail("MIME 错误: " + st.error());
  std::vector<net::FormPart> parts;
  parts.push_back({"reqtype", "fileupload", std::nullopt, std::nullopt});
  parts.push_back({"userhash", "", std::nullopt, std::nullopt});
  parts.push_back({"fileToUpload", upload.bytes, upload.file_name, upload.mime_type});
  net::Request request = net::post_multipart(settings.file_host_origin + "/user/api.php", std::move(parts));
  request.timeout = seconds(60);
  auto response = co_await net::fetch(client, std::move(request));
  if (!response) co_return fail("请求失败: " + response.error());
  // The status is not examined: this host answers its address whatever it says on the status line.
  if (response->body_error) co_return fail("读取响应失败: " + *response->body_error);
  const std::string reply = text::lossy_utf8(response->body);
  // The prefix is tested before trimming, so the reply must start with the address itself and the
  // trim can only shorten its end, such as a final line break.
  if (reply.size() > 7 && reply.rfind("https://", 0) == 0) co_return std::string(text::trim(reply));
  co_return fail("响应异常: " + cut_at_char_boundary(reply, 100));
}

// An unknown size becomes JSON null, so the "dimensions" key is present in the event either way.
json::Value dimensions_json(const std::optional<PixelSize>& size) {
  if (!size) return json::Value();
  return json::sorted_object({{"height", json::Value(size->height)}, {"width", json::Value(size->width)}});
}

}  // namespace

// The settings are taken by value and live in the coroutine frame, where the channels refer to
// them. The client, the sink and the upload are references and must stay alive until the awaited
// call ends.
asio::awaitable<Result<std::string>> upload_to_image_hosts(ImageHostSettings settings, net::HttpClient& client,
                                                           DiagnosticsSink& diagnostics, const PreparedUpload& upload) {
  const json::Value bytes(static_cast<std::uint64_t>(upload.bytes.size()));
  diagnostics.record_event("info", "upload_payload_start", "upload payload prepared",
                           json::sorted_object({{"filename", json::from_text(upload.file_name)},
                                                {"mime_type", json::from_text(upload.mime_type)},
                                                {"bytes", bytes},
                                                {"dimensions", dimensions_json(upload.dimensions)},
                                                {"resized", json::Value(upload.resized)},
                                                {"cache_version", json::Value(kUploadCacheVersion)}}));
  using Channel = asio::awaitable<ChannelResult> (*)(const ImageHostSettings&, net::HttpClient&, const PreparedUpload&);
  struct Step {
    std::string label;
    Channel run;
  };
  // The array order is the order of attempts and of the failures in the final text. Two labels are
  // derived from the configured origins, so they follow the settings.
  const Step steps[] = {{"ToAPIs", upload_toapis},
                        {host_label(settings.image_host_origin), upload_keyed_host},
                        {host_label(settings.file_host_origin), upload_file_host}};
  std::vector<std::string> failures;
  for (const Step& step : steps) {
    diagnostics.record_event("info", "upload_channel_start", "uploading to " + step.label,
                             json::sorted_object({{"channel", json::from_text(step.label)},
                                                  {"filename", json::from_text(upload.file_name)}}));
    // Awaited one after another: a later host sees the file only after the earlier one has failed.
    ChannelResult result = co_await step.run(settings, client, upload);
    if (result) {
      log_upload_channel_success(diagnostics, step.label, upload);
      // Failures of earlier hosts are not part of a successful result; they remain only as
      // warnings in the diagnostics.
      co_return std::move(*result);
    }
    log_upload_channel_failure(diagnostics, step.label, result.error(), upload);
    failures.push_back(step.label + ": " + result.error());
  }
  diagnostics.record_event("error", "upload_payload_failed", "all upload channels failed",
                           json::sorted_object({{"filename", json::from_text(upload.file_name)},
                                                {"mime_type", json::from_text(upload.mime_type)},
                                                {"bytes", bytes},
                                                {"errors", json::from_text_list(failures)}}));
  std::string joined;
  // The separator goes before each entry except the first: two failures give "a: x | b: y".
  for (std::size_t i = 0; i < failures.size(); ++i) joined += (i ? " | " : "") + failures[i];
  co_return fail(std::move(joined));
}

}  // namespace marlix::upload
