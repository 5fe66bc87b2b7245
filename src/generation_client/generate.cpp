/*
 * Turns one generation request into a saved file. A backend outside the server's table leaves at
 * once for the direct route; otherwise the request is submitted, its answer copied into the
 * outcome, and the result downloaded and saved. A failed submission leaves only the uploads and a
 * message, while a failed download keeps the cost, task id and result address too.
 */
#include "generation_client/generate.hpp"

#include "gateway/context.hpp"
#include "gateway/result_download.hpp"
#include "gateway/sidecar_log.hpp"
#include "generation_client/direct_route.hpp"
#include "net/reason_phrase.hpp"
#include "server_generation/submit.hpp"
#include "support/paths.hpp"

namespace marlix {

namespace asio = boost::asio;

namespace {

// With no extension set for unsigned bytes, a body without a known signature is named by its
// content type: "image/webp" gives ".webp", an unrecognised type ends at ".png".
constexpr ResultNaming kServerResultNaming{.video = true, .unsigned_bytes = std::nullopt};

}  // namespace

std::string result_file_extension(std::string_view bytes, std::string_view content_type) {
  return result_extension(bytes, content_type, kServerResultNaming);
}

asio::awaitable<Result<std::filesystem::path>> download_server_result(backends::GenerationServices services,
                                                                      net::HttpClient& client, std::string result_url,
                                                                      std::string output_dir,
                                                                      std::optional<std::string> input_path) {
  ResultDownload download;
  download.address = std::move(result_url);
  download.output_dir = std::move(output_dir);
  download.input_path = std::move(input_path);
  download.any_success_status = true;
  download.naming = kServerResultNaming;
  auto saved = co_await download_and_save_result(client, services.runtime, services.saver, std::move(download));
  if (saved) co_return std::move(saved->path);
  using Step = ResultDownloadFailure::Step;
  const ResultDownloadFailure& failure = saved.error();
  switch (failure.step) {
    case Step::Transfer: co_return fail("下载结果失败: " + failure.detail);
    case Step::StatusCode: co_return fail("下载结果失败: HTTP " + net::status_with_phrase(failure.status));
    case Step::Body: co_return fail("读取结果数据失败: " + failure.detail);
    // A save failure gets no prefix of its own: its detail goes out unchanged through the return
    // after the switch.
    case Step::Save: break;
  }
  co_return fail(failure.detail);
}

asio::awaitable<GenerationOutcome> generate_and_save(backends::GenerationServices services,
                                                     DiagnosticsSink& diagnostics, GenerationRequest request) {
  if (!is_server_backend(request.backend)) {
    co_return co_await run_outside_generation(services.direct_route(), diagnostics, std::move(request));
  }
  GatewayContext ctx{services.runtime, diagnostics};
  // These four values are taken out before the request is moved into the submission, because the
  // progress line and the download still need them afterwards.
  EventSink* const sink = request.progress_sink;
  net::HttpClient* const client = request.client;
  std::string output_dir = request.output_dir;
  std::optional<std::string> input_path = request.input_path;

  auto submission = co_await server_generation::submit_server_generation(ctx, std::move(request));
  GenerationOutcome outcome;
  // Taken before the result is checked, so that addresses uploaded ahead of a failed submission
  // still reach the caller.
  outcome.uploaded = std::move(submission.uploaded);
  auto& submitted = submission.result;
  if (!submitted) {
    outcome.message = submitted.error();
    co_return outcome;
  }
  outcome.credits_cost = submitted->response.credits_cost;
  outcome.task_id = submitted->response.task_id;
  outcome.result_url = submitted->result_url;
  sidecar::emit_sidecar_info(sink, submitted->label + " 正在保存成品");

  // A copy is given to the download; the outcome keeps its own address even when the download
  // fails.
  std::string result_url = submitted->result_url;
  auto saved = co_await download_server_result(services, *client, std::move(result_url), std::move(output_dir),
                                               std::move(input_path));
  if (saved) {
    outcome.message = "已保存: " + paths::file_name_or(*saved, "");
    outcome.saved_path = *saved;
    outcome.saved = true;
  } else {
    outcome.message = "服务端已生成，但客户端下载或保存结果失败: " + saved.error();
  }
  co_return outcome;
}

}  // namespace marlix
