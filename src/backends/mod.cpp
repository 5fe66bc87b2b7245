#include "backends/mod.hpp"

// g++ 12 takes the recycling allocator of Asio coroutine frames for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <array>
#include <chrono>

#include "backends/ai521_async.hpp"
#include "backends/dbgoc_async.hpp"
#include "backends/prepare.hpp"
#include "backends/texts.hpp"
#include "backends/xais_async.hpp"
#include "gateway/context.hpp"
#include "gateway/result_format.hpp"
#include "gateway/sidecar_log.hpp"
#include "net/fetch.hpp"
#include "net/reason_phrase.hpp"
#include "support/atomic_save.hpp"
#include "support/paths.hpp"
#include "upload/reply_text.hpp"

namespace marlix::backends {

namespace asio = boost::asio;

std::span<const OutsideClientEntry> outside_clients() {
  static constexpr std::array<OutsideClientEntry, 3> kClients{{
      {"xais_async", run_xais_generation},
      {"ai521_async", run_ai521_generation},
      {"dbgoc_async", run_dbgoc_generation},
  }};
  return kClients;
}

OutsideClient find_outside_client(std::string_view backend) {
  for (const auto& entry : outside_clients()) {
    if (entry.backend == backend) return entry.client;
  }
  return nullptr;
}

std::string direct_result_extension(std::string_view b, bool xais, std::string_view content_type) {
  const std::size_t n = b.size();
  if (n >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return ".jpg";
  if (n >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return ".png";
  if (n >= 13 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return ".webp";
  if (xais) return ".jpg";
  return extension_from_content_type(content_type).value_or(".png");
}

namespace {

struct DispatchTexts {
  OutsideClient client;
  std::string_view detail_event;
  bool xais;
};

constexpr DispatchTexts kXaisDispatch{run_xais_generation, "xais_detail", true};
constexpr DispatchTexts kAi521Dispatch{run_ai521_generation, "ai521_detail", false};
constexpr DispatchTexts kDbgocDispatch{run_dbgoc_generation, "dbgoc_detail", false};

GenerationOutcome failed(std::string message) {
  GenerationOutcome outcome;
  outcome.message = std::move(message);
  return outcome;
}

asio::awaitable<GenerationOutcome> dispatch(DirectRoute route, DiagnosticsSink& diagnostics,
                                            const DispatchTexts& service, GenerationRequest request) {
  const std::optional<std::filesystem::path> main_image =
      request.input_path ? std::optional<std::filesystem::path>(*request.input_path) : std::nullopt;
  const std::string stem = paths::file_stem_or(main_image, "text-to-image");

  auto address = co_await service.client(route, diagnostics, outside_request_from(request));
  if (!address) co_return failed(address.error());

  const std::string label = request.input_path ? paths::file_name_of_text_or(*request.input_path, kTextToImageLabel)
                                               : std::string(kTextToImageLabel);
  sidecar::emit_sidecar_info(request.progress_sink, label + " 正在保存成品");
  const std::string notice =
      service.xais ? fill("📥 {} 正在下载结果文件...", {label})
                   : fill("📥 {} 正在下载结果: {}...", {label, upload::cut_at_char_boundary(*address, 80)});
  diagnostics.record_event("info", service.detail_event, notice, json::Value::object());

  net::Request get = net::get_request(*address);
  get.timeout = std::chrono::seconds(300);
  auto response = co_await net::fetch(*request.client, std::move(get));
  if (!response) {
    co_return failed(service.xais ? "下载图片失败: " + response.error()
                                  : "下载失败: " + short_failure(response.error(), "GET", *address));
  }
  if (response->status != 200) {
    co_return failed((service.xais ? "下载最终图片失败: HTTP " : "下载失败: HTTP ") +
                     net::status_with_phrase(response->status));
  }
  const std::string content_type = service.xais ? std::string() : net::visible_content_type(*response).value_or("");
  if (response->body_error) {
    co_return failed("读取下载数据失败: " + short_failure(*response->body_error, "GET", *address));
  }
  const std::string extension = direct_result_extension(response->body, service.xais, content_type);
  const double kib = static_cast<double>(response->body.size()) / 1024.0;

  // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
  auto save = [&route, output_dir = request.output_dir, stem, extension, body = std::move(response->body)]() {
    return route.saver.save(paths::join_path_text({}, output_dir), stem, extension, body);
  };
  auto saved = co_await runtime::blocking(route.runtime, std::move(save));
  if (!saved) co_return failed(saved.error());
  const std::string name = paths::file_name_or(*saved, "");
  diagnostics.record_event("info", service.detail_event, fill("💾 {} 已保存 ({}KB)", {name, no_decimals(kib)}),
                           json::Value::object());
  GenerationOutcome outcome;
  outcome.message = "已保存: " + name;
  outcome.saved_path = *saved;
  outcome.saved = true;
  co_return outcome;
}

}  // namespace

asio::awaitable<GenerationOutcome> dispatch_xais_async(DirectRoute route, DiagnosticsSink& diagnostics,
                                                       GenerationRequest request) {
  co_return co_await dispatch(route, diagnostics, kXaisDispatch, std::move(request));
}

asio::awaitable<GenerationOutcome> dispatch_ai521_async(DirectRoute route, DiagnosticsSink& diagnostics,
                                                        GenerationRequest request) {
  co_return co_await dispatch(route, diagnostics, kAi521Dispatch, std::move(request));
}

asio::awaitable<GenerationOutcome> dispatch_dbgoc_async(DirectRoute route, DiagnosticsSink& diagnostics,
                                                        GenerationRequest request) {
  co_return co_await dispatch(route, diagnostics, kDbgocDispatch, std::move(request));
}

}  // namespace marlix::backends
