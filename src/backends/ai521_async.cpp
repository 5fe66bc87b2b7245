/*
 * Supplies what is particular to one service, its event names, message texts and endpoint, and
 * leaves the submitting and polling to run_task_service_generation. run_ai521_generation builds
 * the endpoint from the route's settings and passes back the routine's result unchanged.
 */
#include "backends/ai521_async.hpp"

// g++ 12 takes the recycling allocator of Asio coroutine frames for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace marlix::backends {

const TaskServiceTexts& ai521_texts() {
  // Static storage keeps the returned reference valid for the whole run, also across suspensions
  // of the coroutine that uses it. The placeholders have no names, and their order differs between
  // texts: poll_no_response has the count before the error, poll_bad_status the HTTP status before
  // the count.
  static constexpr TaskServiceTexts kTexts{
      .profile =
          {
              .default_model = kTaskServiceDefaultModel,
              .start_event = "ai521_start_file",
              .detail_event = "ai521_detail",
              .progress_event = "ai521_progress",
              .submitted_event = "ai521_task_submitted",
              .ratio_line = false,
              .logs_failed_main_upload = false,
              .submit_notice = "🚀 {} 提交任务到 521AI (model={})...",
              .notice_names_origin = false,
              .refused_text = "FATAL_ERROR: 521AI 鉴权/额度失败 (HTTP {}) {}",
              .rejected_text = "521AI 提交任务失败: HTTP {} {}",
          },
      .accepted = "✅ {} 521AI 任务已提交, task_id={}",
      .poll_no_response = "⚠️ {} 521AI 轮询请求失败 (第{}次): {}",
      .poll_bad_status = "⚠️ {} 521AI 轮询返回 HTTP {} (第{}次)",
      .progress_line = "⏳ {} 521AI 生图进度: {}% ({}s)",
      .completed = "🎉 {} 521AI 生图完成! (耗时 {}s)",
      .failed = "521AI 任务失败: {}",
      .timed_out = "521AI 任务超时（{}s > {}s），task_id={}",
      .failure_limit = "521AI 轮询连续异常 {} 次 ({}s)，task_id={}",
  };
  return kTexts;
}

boost::asio::awaitable<Result<std::string>> run_ai521_generation(DirectRoute route, DiagnosticsSink& diagnostics,
                                                                 OutsideClientRequest request) {
  const DirectRouteSettings& settings = route.settings;
  TaskServiceEndpoint endpoint{settings.ai521_api_origin, settings.ai521_api_key};
  // Awaiting here keeps this frame, and with it route, alive until the routine ends. The sink is
  // held by reference, so the caller must keep it alive that long.
  co_return co_await run_task_service_generation(route, diagnostics, ai521_texts(), std::move(endpoint),
                                                 std::move(request));
}

}  // namespace marlix::backends
