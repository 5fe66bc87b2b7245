#include "generation_client/generate.hpp"

// g++ 12 takes the recycling allocator of Asio coroutine frames for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <array>

#include "gateway/context.hpp"
#include "gateway/sidecar_log.hpp"
#include "generation_client/direct_route.hpp"
#include "net/fetch.hpp"
#include "net/reason_phrase.hpp"
#include "runtime/runtime.hpp"
#include "server_generation/submit.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"

namespace marlix {

namespace asio = boost::asio;

bool is_server_backend(std::string_view backend) {
  const std::string_view id = text::trim(backend);
  return id == "xais" || id == "521.VE" || id == "marlix_preview" || id == "澜影预览";
}

std::string result_file_extension(std::string_view b, std::string_view content_type) {
  const std::size_t n = b.size();
  if (n >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return ".jpg";
  if (n >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return ".png";
  if (n >= 13 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return ".webp";
  if (n >= 13 && b.substr(4, 4) == "ftyp") return ".mp4";
  return extension_from_content_type(content_type).value_or(".png");
}

asio::awaitable<Result<std::filesystem::path>> download_server_result(Core& core, net::HttpClient& client,
                                                                      std::string result_url, std::string output_dir,
                                                                      std::optional<std::string> input_path) {
  auto response = co_await net::fetch(client, net::get_request(result_url));
  if (!response) co_return fail("下载结果失败: " + response.error());
  if (!response->is_success()) co_return fail("下载结果失败: HTTP " + net::status_with_phrase(response->status));
  const std::string content_type = net::visible_content_type(*response).value_or("");
  if (response->body_error) co_return fail("读取结果数据失败: " + *response->body_error);
  const std::string extension = result_file_extension(response->body, content_type);
  const std::optional<std::filesystem::path> main_image =
      input_path ? std::optional<std::filesystem::path>(*input_path) : std::nullopt;
  const std::string stem = paths::file_stem_or(main_image, "text-to-image");
  // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
  auto save = [&core, output_dir, stem, extension, body = std::move(response->body)]() {
    return core.saver.save(paths::join_path_text({}, output_dir), stem, extension, body);
  };
  co_return co_await runtime::blocking(core.runtime, std::move(save));
}

asio::awaitable<GenerationOutcome> generate_and_save(Core& core, DiagnosticsSink& diagnostics,
                                                     GenerationRequest request) {
  if (!is_server_backend(request.backend)) {
    co_return co_await run_outside_generation(core.direct_route(), diagnostics, std::move(request));
  }
  GatewayContext ctx{core.runtime, diagnostics};
  EventSink* const sink = request.progress_sink;
  net::HttpClient* const client = request.client;
  std::string output_dir = request.output_dir;
  std::optional<std::string> input_path = request.input_path;

  auto submitted = co_await server_generation::submit_server_generation(ctx, std::move(request));
  GenerationOutcome outcome;
  if (!submitted) {
    outcome.message = submitted.error();
    co_return outcome;
  }
  outcome.credits_cost = submitted->response.credits_cost;
  outcome.task_id = submitted->response.task_id;
  outcome.result_url = submitted->result_url;
  sidecar::emit_sidecar_info(sink, submitted->label + " 正在保存成品");

  std::string result_url = submitted->result_url;
  auto saved = co_await download_server_result(core, *client, std::move(result_url), std::move(output_dir),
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
