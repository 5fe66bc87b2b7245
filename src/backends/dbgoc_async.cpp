/*
 * Supplies the wording and event names of one task service and starts a generation with them. The
 * flow itself runs in run_task_service_generation, which receives the texts, the service's origin
 * and key, and the request. Nothing is kept between calls besides the constant table.
 */
#include "backends/dbgoc_async.hpp"

// g++ 12 takes the recycling allocator of Asio coroutine frames for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace marlix::backends {

const TaskServiceTexts& dbgoc_texts() {
  // Static storage lets the returned reference outlive the call. The placeholders of submit_notice
  // are filled by position with label, origin and model, so its three places depend on
  // notice_names_origin staying true.
  static constexpr TaskServiceTexts kTexts{
      .profile =
          {
              .default_model = kTaskServiceDefaultModel,
              .start_event = "dbgoc_start_file",
              .detail_event = "dbgoc_detail",
              .progress_event = "dbgoc_progress",
              .submitted_event = "dbgoc_task_submitted",
              .ratio_line = false,
              .logs_failed_main_upload = false,
              .submit_notice = "🚀 {} 提交任务到 {} (model={})...",
              .notice_names_origin = true,
              .refused_text = "FATAL_ERROR: 鉴权/额度失败 (HTTP {}) {}",
              .rejected_text = "提交任务失败: HTTP {} {}",
          },
      .accepted = "✅ {} 任务已提交, task_id={}",
      .poll_no_response = "⚠️ {} 轮询请求失败 (第{}次): {}",
      .poll_bad_status = "⚠️ {} 轮询返回 HTTP {} (第{}次)",
      .progress_line = "⏳ {} 生图进度: {}% ({}s)",
      .completed = "🎉 {} 生图完成! (耗时 {}s)",
      .failed = "任务失败: {}",
      .timed_out = "任务超时（{}s > {}s），task_id={}",
      .failure_limit = "轮询连续异常 {} 次 ({}s)，task_id={}",
  };
  return kTexts;
}

boost::asio::awaitable<Result<std::string>> run_dbgoc_generation(DirectRoute route, DiagnosticsSink& diagnostics,
                                                                 OutsideClientRequest request) {
  const DirectRouteSettings& settings = route.settings;
  // Origin and key come from the settings the route borrows, so those settings must stay alive
  // until this coroutine has finished.
  TaskServiceEndpoint endpoint{settings.dbgoc_api_origin, settings.dbgoc_api_key};
  co_return co_await run_task_service_generation(route, diagnostics, dbgoc_texts(), std::move(endpoint),
                                                 std::move(request));
}

}  // namespace marlix::backends
