/*
 * Puts images into the server's media store and returns the asset id and address the store
 * assigned. Each entry point differs only in where the bytes come from: memory, a local file, or a
 * download. They all meet in the same preparation step, which runs on the blocking pool, and then
 * in one multipart request. Failures travel back as results whose text says which stage broke.
 */
#include "server_generation/media_upload.hpp"

#include "json/record.hpp"
#include "net/fetch.hpp"
#include "net/reason_phrase.hpp"
#include "runtime/runtime.hpp"
#include "support/files.hpp"
#include "support/media_types.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"

namespace marlix::server_generation {

namespace asio = boost::asio;

Status read_record(const json::Node& n, MediaUploadResponse& r) {
  json::RecordReader reader("MediaUploadResponse");
  reader.field("assetId", r.asset_id).field("url", r.url);
  return reader.read(n);
}

Result<MediaUploadResponse> parse_media_upload_response(std::string_view body) {
  return json::read_whole<MediaUploadResponse>(body);
}

namespace {

// The kind alone chooses the treatment: "masks" goes through mask preparation with the target
// size, and any other kind is handled as an ordinary image, for which mask_target is ignored. Both
// callers run this inside a blocking job, since it does image work.
upload::PreparedUpload prepare_bytes(const MediaUpload& upload, std::string bytes, std::string_view file_name,
                                     std::string_view mime_type, DiagnosticsSink& diagnostics) {
  if (upload.kind == "masks") {
    return upload::prepare_upload_mask(std::move(bytes), file_name, mime_type, upload.mask_target, diagnostics);
  }
  return upload::prepare_upload_image(std::move(bytes), file_name, mime_type, diagnostics);
}

}  // namespace

// Takes the prepared bytes by value and moves them into the form, so a caller that wants to keep
// its copy must pass one. The upload is held by reference and has to outlive the await.
asio::awaitable<Result<MediaUploadResponse>> send_prepared_upload(net::HttpClient& client, const MediaUpload& upload,
                                                                  upload::PreparedUpload prepared) {
  // Checked before the form is built, so a bad type fails with its own message and no request is
  // made.
  if (auto st = net::check_media_type(prepared.mime_type); !st) co_return fail("MIME 错误: " + st.error());

  std::vector<net::FormPart> parts;
  parts.push_back({"kind", upload.kind, std::nullopt, std::nullopt});
  parts.push_back({"file", std::move(prepared.bytes), prepared.file_name, prepared.mime_type});
  net::Request request = net::post_multipart(upload.server + "/api/media/upload", std::move(parts));
  net::add_bearer(request, upload.token);

  auto response = co_await net::fetch(client, std::move(request));
  if (!response) co_return fail("上传素材到服务端失败: " + response.error());
  if (response->is_success()) {
    // A success status does not mean the body arrived whole; the read error is tested first so
    // that a partial body never reaches the parser.
    if (response->body_error) co_return fail("服务端上传响应格式异常: " + *response->body_error);
    auto parsed = parse_media_upload_response(response->body);
    if (!parsed) co_return fail("服务端上传响应格式异常: " + parsed.error());
    co_return std::move(*parsed);
  }
  // For a refused upload the status matters most: an unreadable body simply leaves the detail
  // empty, and a long one is cut to 300 characters.
  const std::string body = response->body_error ? std::string() : text::lossy_utf8(response->body);
  co_return fail("上传素材到服务端失败 (HTTP " + std::to_string(response->status) +
                 "): " + text::take_chars(body, 300));
}

asio::awaitable<Result<MediaUploadResponse>> upload_media_to_server(GatewayContext ctx, net::HttpClient& client,
                                                                    MediaUpload upload, std::string bytes,
                                                                    std::string file_name, std::string mime_type) {
  DiagnosticsSink& diagnostics = ctx.diagnostics;
  // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
  auto prepare = [&upload, bytes = std::move(bytes), file_name, mime_type, &diagnostics]() mutable {
    // The job refers to the upload in this coroutine's frame, which stays alive because the
    // coroutine is suspended until the job has finished.
    return prepare_bytes(upload, std::move(bytes), file_name, mime_type, diagnostics);
  };
  upload::PreparedUpload prepared = co_await runtime::blocking(ctx.runtime, std::move(prepare));
  co_return co_await send_prepared_upload(client, upload, std::move(prepared));
}

// The blocking job keeps a reference to the caller's upload, so that object must live until the
// await completes. Preparing apart from sending lets a caller hold the result and send it later.
asio::awaitable<Result<upload::PreparedUpload>> prepare_local_upload(GatewayContext ctx, const MediaUpload& upload,
                                                                     std::string path) {
  DiagnosticsSink& diagnostics = ctx.diagnostics;
  // Read and prepared in one blocking job: one trip to the pool, not two.
  auto prepare = [&upload, path = std::move(path), &diagnostics]() -> Result<upload::PreparedUpload> {
    auto bytes = files::read_image_file(path);
    if (!bytes) return fail("读取图片失败: " + bytes.error());
    // The file name and media type are derived from the path, not from the bytes; a path that
    // yields no name is sent as "upload".
    return prepare_bytes(upload, std::move(*bytes), paths::file_name_of_text_or(path, "upload"),
                         media_types::for_path(path), diagnostics);
  };
  co_return co_await runtime::blocking(ctx.runtime, std::move(prepare));
}

asio::awaitable<Result<MediaUploadResponse>> upload_local_file_to_server(GatewayContext ctx, net::HttpClient& client,
                                                                         MediaUpload upload, std::string path) {
  auto prepared = co_await prepare_local_upload(ctx, upload, std::move(path));
  // An unreadable file ends here, before any network traffic.
  if (!prepared) co_return fail(std::move(prepared.error()));
  co_return co_await send_prepared_upload(client, upload, std::move(*prepared));
}

asio::awaitable<Result<MediaUploadResponse>> upload_remote_asset_to_server(GatewayContext ctx, net::HttpClient& client,
                                                                           MediaUpload upload, std::string address,
                                                                           std::string fallback_name) {
  auto response = co_await net::fetch(client, net::get_request(address));
  if (!response) co_return fail("下载服务端中间素材失败: " + response.error());
  if (!response->is_success()) {
    co_return fail("下载服务端中间素材失败: HTTP " + net::status_with_phrase(response->status));
  }
  // A reply without a usable content type is treated as PNG. The type and name are taken while the
  // response is still whole, because its body is moved away in the final call.
  std::string mime = net::visible_content_type(*response).value_or("image/png");
  std::string name = paths::file_name_from_url(address).value_or(fallback_name);
  // The body is tested only after the status, so an HTTP failure is reported as such even when its
  // body also broke off.
  if (response->body_error) co_return fail("读取服务端中间素材失败: " + *response->body_error);
  co_return co_await upload_media_to_server(ctx, client, std::move(upload), std::move(response->body), std::move(name),
                                            std::move(mime));
}

}  // namespace marlix::server_generation
