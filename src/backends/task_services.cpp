/*
 * Supplies the shared task routine with what differs between two services: a table of texts, an
 * origin and a key. Each table is built from one common wording on first use and then lives in a
 * function-local static, so the reference handed to the routine outlasts its suspensions. The two
 * run functions take the origin and key from the route's settings and leave submitting and polling
 * to the routine.
 */
#include "backends/task_services.hpp"

#include <deque>

namespace marlix::backends {
namespace {

// Both services' texts, "{name}" where a service names itself (with a space after the name).
struct Wording {
  std::string_view submit_notice, refused, rejected, accepted, poll_no_response, poll_bad_status, progress_line,
      completed, failed, timed_out, failure_limit;
};
// Filled in two stages: "{name}" and "{target}" are replaced when a table is built, and "{}" stays
// for fill() at each use. "{name}任务失败: {}" becomes "521AI 任务失败: {}" for the name "521AI". The "{}"
// are filled by position, so their order must match the arguments given by the callers.
constexpr Wording kWording{
    .submit_notice = "🚀 {} 提交任务到 {target} (model={})...",
    .refused = "FATAL_ERROR: {name}鉴权/额度失败 (HTTP {}) {}",
    .rejected = "{name}提交任务失败: HTTP {} {}",
    .accepted = "✅ {} {name}任务已提交, task_id={}",
    .poll_no_response = "⚠️ {} {name}轮询请求失败 (第{}次): {}",
    .poll_bad_status = "⚠️ {} {name}轮询返回 HTTP {} (第{}次)",
    .progress_line = "⏳ {} {name}生图进度: {}% ({}s)",
    .completed = "🎉 {} {name}生图完成! (耗时 {}s)",
    .failed = "{name}任务失败: {}",
    .timed_out = "{name}任务超时（{}s > {}s），task_id={}",
    .failure_limit = "{name}轮询连续异常 {} 次 ({}s)，task_id={}",
};

// One service's texts, filled from the wording once; the table's views point into the strings held here, so it
// neither copies nor moves.
class ServiceTexts {
 public:
  // `id` prefixes the event names; a service with an empty `name` names itself nowhere and shows its origin in the
  // submit notice instead.
  ServiceTexts(std::string_view id, std::string_view name) : name_(name.empty() ? "" : std::string(name) + " ") {
    // With a name, the notice keeps two "{}"; without one, "{target}" turns into a third between
    // them, for the origin. `notice_names_origin` below follows the same condition and must stay
    // in step with it.
    const std::string_view target = name.empty() ? std::string_view("{}") : name;
    texts_ = TaskServiceTexts{
        .profile =
            {
                .default_model = kTaskServiceDefaultModel,
                .start_event = keep(std::string(id) + "_start_file"),
                .detail_event = keep(std::string(id) + "_detail"),
                .progress_event = keep(std::string(id) + "_progress"),
                .submitted_event = keep(std::string(id) + "_task_submitted"),
                .ratio_line = false,
                .logs_failed_main_upload = false,
                .submit_notice = keep(replaced(kWording.submit_notice, "{target}", target)),
                .notice_names_origin = name.empty(),
                .refused_text = named(kWording.refused),
                .rejected_text = named(kWording.rejected),
            },
        .accepted = named(kWording.accepted),
        .poll_no_response = named(kWording.poll_no_response),
        .poll_bad_status = named(kWording.poll_bad_status),
        .progress_line = named(kWording.progress_line),
        .completed = named(kWording.completed),
        .failed = named(kWording.failed),
        .timed_out = named(kWording.timed_out),
        .failure_limit = named(kWording.failure_limit),
    };
  }
  // Declaring these also keeps the compiler from adding move operations.
  ServiceTexts(const ServiceTexts&) = delete;
  ServiceTexts& operator=(const ServiceTexts&) = delete;

  const TaskServiceTexts& texts() const { return texts_; }

 private:
  // The search goes on behind the inserted value, so a value that contained the marker would not
  // be expanded again.
  static std::string replaced(std::string_view tpl, std::string_view marker, std::string_view value) {
    std::string out(tpl);
    for (auto at = out.find(marker); at != std::string::npos; at = out.find(marker, at + value.size())) {
      out.replace(at, marker.size(), value);
    }
    return out;
  }
  std::string_view named(std::string_view tpl) { return keep(replaced(tpl, "{name}", name_)); }
  // A deque never moves what it holds when it grows, so the views stay valid.
  std::string_view keep(std::string text) { return held_.emplace_back(std::move(text)); }

  // Holds the trailing space already, so the wording puts no space after "{name}". It must be set
  // before named() is first called, which the initializer list ensures.
  std::string name_;
  // Owns the built texts. Entries are only added, since removing one would leave a view in
  // `texts_` dangling.
  std::deque<std::string> held_;
  TaskServiceTexts texts_{};
};

}  // namespace

// The language runs the static's initialization once, even when several threads make the first
// call together.
const TaskServiceTexts& ai521_texts() {
  static const ServiceTexts texts("ai521", "521AI");
  return texts.texts();
}

const TaskServiceTexts& dbgoc_texts() {
  static const ServiceTexts texts("dbgoc", "");
  return texts.texts();
}

boost::asio::awaitable<AddressAnswer> run_ai521_generation(DirectRoute route, DiagnosticsSink& diagnostics,
                                                           OutsideClientRequest request) {
  const DirectRouteSettings& settings = route.settings;
  // The endpoint holds its own copies of both strings, so it can be moved on independently of the
  // route.
  TaskServiceEndpoint endpoint{settings.ai521_api_origin, settings.ai521_api_key};
  co_return co_await run_task_service_generation(route, diagnostics, ai521_texts(), std::move(endpoint),
                                                 std::move(request));
}

boost::asio::awaitable<AddressAnswer> run_dbgoc_generation(DirectRoute route, DiagnosticsSink& diagnostics,
                                                           OutsideClientRequest request) {
  const DirectRouteSettings& settings = route.settings;
  TaskServiceEndpoint endpoint{settings.dbgoc_api_origin, settings.dbgoc_api_key};
  co_return co_await run_task_service_generation(route, diagnostics, dbgoc_texts(), std::move(endpoint),
                                                 std::move(request));
}

}  // namespace marlix::backends
