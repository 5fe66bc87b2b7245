/*
 * Maps backend identifiers to client functions and carries a direct-route generation from request
 * to saved file. The three public dispatch functions differ only in the DispatchTexts constant
 * they pass to the shared dispatch coroutine. That one awaits the service's client for a result
 * address, hands the address to save_result for download and saving, and turns a failure of either
 * stage into an outcome. The addresses of fresh uploads travel along in both cases. The lookup
 * table and the dispatch constants name the clients separately, so adding a service means
 * extending both.
 */
#include "backends/mod.hpp"

#include <array>
#include <chrono>

#include "backends/prepare.hpp"
#include "backends/task_services.hpp"
#include "backends/texts.hpp"
#include "backends/xais_async.hpp"
#include "gateway/context.hpp"
#include "gateway/result_download.hpp"
#include "gateway/result_format.hpp"
#include "gateway/sidecar_log.hpp"
#include "net/reason_phrase.hpp"
#include "support/paths.hpp"
#include "upload/reply_text.hpp"

namespace marlix::backends {

namespace asio = boost::asio;

// The array has static storage, so the span stays valid after the return and callers may keep it.
std::span<const OutsideClientEntry> outside_clients() {
  static constexpr std::array<OutsideClientEntry, 3> kClients{{
      {"xais_async", run_xais_generation},
      {"ai521_async", run_ai521_generation},
      {"dbgoc_async", run_dbgoc_generation},
  }};
  return kClients;
}

// Scans the table in order with an exact comparison, so "Dbgoc_async" finds nothing. Callers must
// test for nullptr before calling the result.
OutsideClient find_outside_client(std::string_view backend) {
  for (const auto& entry : outside_clients()) {
    if (entry.backend == backend) return entry.client;
  }
  return nullptr;
}

namespace {

// No video on this route. An xais result without a signature is taken for the JPEG its submissions ask for.
ResultNaming direct_result_naming(bool xais) {
  return ResultNaming{.video = false, .unsigned_bytes = xais ? std::optional<std::string_view>(".jpg") : std::nullopt};
}

}  // namespace

// Shares direct_result_naming with save_result, so both apply the same fallback for bytes without
// a known signature. Note that result_extension takes the content type second, while this function
// takes it last.
std::string direct_result_extension(std::string_view bytes, bool xais, std::string_view content_type) {
  return result_extension(bytes, content_type, direct_result_naming(xais));
}

namespace {

// What sets one service's dispatch apart. The xais flag selects the download notice, the failure
// wording and the fallback extension; the other two services share the remaining branch of each.
struct DispatchTexts {
  OutsideClient client;
  std::string_view detail_event;
  bool xais;
};

// These constants live as long as the program, which matters because dispatch and save_result hold
// them by reference across suspensions.
constexpr DispatchTexts kXaisDispatch{run_xais_generation, "xais_detail", true};
constexpr DispatchTexts kAi521Dispatch{run_ai521_generation, "ai521_detail", false};
constexpr DispatchTexts kDbgocDispatch{run_dbgoc_generation, "dbgoc_detail", false};

// The direct route's words for the step of the download that failed.
std::string download_failure_text(const DispatchTexts& service, const ResultDownloadFailure& failure,
                                  const std::string& address) {
  using Step = ResultDownloadFailure::Step;
  // A failed save leaves the switch and returns its detail without a prefix, whereas the other
  // steps put their own words in front. Only the transfer and status texts depend on the service.
  switch (failure.step) {
    case Step::Transfer:
      return service.xais ? "下载图片失败: " + failure.detail
                          : "下载失败: " + short_failure(failure.detail, "GET", address);
    case Step::StatusCode:
      return (service.xais ? "下载最终图片失败: HTTP " : "下载失败: HTTP ") + net::status_with_phrase(failure.status);
    case Step::Body: return "读取下载数据失败: " + short_failure(failure.detail, "GET", address);
    case Step::Save: break;
  }
  return failure.detail;
}

// The result at `address`, downloaded and saved.
asio::awaitable<GenerationOutcome> save_result(DirectRoute route, DiagnosticsSink& diagnostics,
                                               const DispatchTexts& service, const GenerationRequest& request,
                                               const std::string& address) {
  // The label in the notices is the input's file name, or the text-to-image label when the request
  // has no input.
  const std::string label = request.input_path ? paths::file_name_of_text_or(*request.input_path, kTextToImageLabel)
                                               : std::string(kTextToImageLabel);
  sidecar::emit_sidecar_info(request.progress_sink, label + " 正在保存成品");
  // The xais notice leaves the address out; the others show it cut to a limit of 80, without
  // splitting a character.
  const std::string notice = service.xais
                                 ? fill("📥 {} 正在下载结果文件...", {label})
                                 : fill("📥 {} 正在下载结果: {}...", {label, upload::cut_at_char_boundary(address, 80)});
  diagnostics.record_event("info", service.detail_event, notice, json::Value::object());

  ResultDownload download;
  download.address = address;
  download.output_dir = request.output_dir;
  download.input_path = request.input_path;
  download.timeout = std::chrono::seconds(300);
  download.naming = direct_result_naming(service.xais);
  auto saved = co_await download_and_save_result(*request.client, route.runtime, route.saver, std::move(download));
  // The failure text is built from the address as well, so the address must still be intact after
  // the download; the download object got its own copy.
  if (!saved) co_return failed_outcome(download_failure_text(service, saved.error(), address));
  const std::string name = paths::file_name_or(saved->path, "");
  // Bytes to KiB: 2048 bytes become 2.0, shown without decimals.
  const double kib = static_cast<double>(saved->size) / 1024.0;
  diagnostics.record_event("info", service.detail_event, fill("💾 {} 已保存 ({}KB)", {name, no_decimals(kib)}),
                           json::Value::object());
  GenerationOutcome outcome;
  outcome.message = "已保存: " + name;
  outcome.saved_path = saved->path;
  outcome.saved = true;
  co_return outcome;
}

// Takes the request by value, so it lives in this coroutine's frame. save_result borrows both the
// request and the address inside `answer`, and both stay alive here until it has finished.
asio::awaitable<GenerationOutcome> dispatch(DirectRoute route, DiagnosticsSink& diagnostics,
                                            const DispatchTexts& service, GenerationRequest request) {
  // The client gets a copied view of the request, because the original's output folder, input path
  // and sink are still needed for saving.
  AddressAnswer answer = co_await service.client(route, diagnostics, outside_request_from(request));
  GenerationOutcome outcome;
  if (answer.address) {
    outcome = co_await save_result(route, diagnostics, service, request, *answer.address);
  } else {
    outcome = failed_outcome(answer.address.error());
  }
  // Set after the branches because each of them replaces the whole outcome; an earlier assignment
  // would be lost. It also runs after a failure, so addresses uploaded before the failing step
  // still reach the caller.
  outcome.uploaded = std::move(answer.uploaded);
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
