/*
 * Stores batch item states in the database and reports them to the page and the diagnostics log,
 * turning technical texts into the user's wording on the way. A state goes from record_item_events
 * through write_with_other_items into a grouped commit, and its event leaves once that commit has
 * answered, even when the write failed. Message lines and file progress skip the database:
 * substring tests choose the wording for the page, while the diagnostics keep the technical text.
 */
#include "processor/item_events.hpp"

#include <array>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "db/batch_items.hpp"
#include "db/sqlite.hpp"
#include "gateway/sidecar_log.hpp"
#include "json/builders.hpp"
#include "json/writer.hpp"
#include "runtime/runtime.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"

namespace marlix::processor {

namespace {

void send(Core& core, std::string_view name, std::string payload) {
  try {
    core.host.emit_event(name, std::move(payload));
  } catch (...) {
    // A page that cannot be reached misses a report; the work it reports on goes on.
  }
}

// Members of a JSON object written straight into its text, in the order given.
class Members {
 public:
  // Keeps a reference: `out` must outlive this object and be empty at the start, because an empty
  // text is what makes the first member open the object. The closing brace is left to the caller.
  explicit Members(std::string& out) : out_(out) {}
  void text(std::string_view key, std::string_view value) { json::append_string(member(key), value); }
  // Needed for overload choice: a std::string converts equally well to a string_view and to an
  // optional, so without this exact match the call would be ambiguous.
  void text(std::string_view key, const std::string& value) { text(key, std::string_view(value)); }
  void text(std::string_view key, const std::optional<std::string>& value) {
    if (value) {
      text(key, *value);
    } else {
      member(key) += "null";
    }
  }
  void integer(std::string_view key, std::int64_t value) { member(key) += std::to_string(value); }

 private:
  // Keys go in unescaped, so they must be plain literals. After "index" with 2 the text is
  // {"index":2 and the next key begins with a comma.
  std::string& member(std::string_view key) {
    out_ += out_.empty() ? "{\"" : ",\"";
    out_ += key;
    out_ += "\":";
    return out_;
  }
  std::string& out_;
};

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& parts) {
  for (auto p : parts) {
    if (contains(text, p)) return true;
  }
  return false;
}

}  // namespace

// Written without a value tree in between: an item sends three to five of these, and building the tree (each text
// copied three times over, the keys sorted and looked up again) cost more than writing the text.
std::string payload_text(const BatchItemEvent& e) {
  std::string out;
  Members m(out);
  m.text("batchRunId", e.batch_run_id);
  m.text("errorMessage", e.error_message);
  m.text("fileName", db::item_file_name(e));
  m.integer("index", e.index);
  m.text("inputImageUrl", e.input_image_url);
  m.text("itemId", e.item_id);
  m.text("originalPath", paths::path_to_text(e.original_path));
  if (e.output_path) {
    m.text("outputPath", paths::path_to_text(*e.output_path));
  } else {
    m.text("outputPath", std::nullopt);
  }
  m.text("progressText", e.progress_text);
  m.integer("retryCount", e.retry_count);
  m.text("status", e.status);
  m.integer("total", e.total);
  m.text("type", e.type);
  out += '}';
  return out;
}

boost::asio::awaitable<void> record_item_event(Core& core, DiagnosticsSink& diagnostics, BatchItemEvent event,
                                               RecordWrite along) {
  std::vector<BatchItemEvent> events;
  events.push_back(std::move(event));
  co_await record_item_events(core, diagnostics, std::move(events), std::move(along));
}

boost::asio::awaitable<Status> write_with_other_items(Core& core, db::GroupedWrites::Write write) {
  namespace asio = boost::asio;
  // Not a coroutine itself: async_initiate wraps the callback-style queue as an awaitable, and the
  // write is queued once the caller awaits it.
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Status)>(
      [&core](auto handler, db::GroupedWrites::Write w) {
        // The group's committer calls every writer's `done` on its own thread: each resumes on its own executor.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto done = [shared](Status st) {
          auto ex = asio::get_associated_executor(*shared);
          asio::dispatch(ex, [shared, st = std::move(st)]() mutable { std::move (*shared)(std::move(st)); });
        };
        // Only a writer for which `queue` returns true starts a commit; the others wait for their
        // `done`. The blocking pool keeps the database work off the awaiting thread.
        if (core.db.grouped_writes.queue(std::move(w), std::move(done))) {
          asio::post(core.runtime.blocking_pool(),
                     [&core] { core.db.grouped_writes.commit_queued(core.db.batch_writes, core.db.database_path); });
        }
      },
      asio::use_awaitable, std::move(write));
}

boost::asio::awaitable<void> record_item_events(Core& core, DiagnosticsSink& diagnostics,
                                                std::vector<BatchItemEvent> events, RecordWrite along) {
  // The write below holds references to `rows`, `along` and `written`. They live in this
  // coroutine's frame, which stays in place until the group's commit has resumed it.
  const std::vector<BatchItemEvent>& rows = events;
  std::vector<Status> written(rows.size(), ok());
  // In the transaction of the next group: items that end together share one commit. A refused row (its run deleted
  // meanwhile) undoes only its own statement: the others still go in.
  db::GroupedWrites::Write write = [&rows, &along, &written](db::StatementCache& db) -> Status {
    for (std::size_t i = 0; i < rows.size(); ++i) written[i] = db::upsert_batch_item(db, rows[i]);
    if (along) along(db);
    // Row failures stay in `written` and the write itself reports success, so one refused row does
    // not look like a failure of the whole write. With no events, `along` still runs.
    return ok();
  };
  const Status committed = co_await write_with_other_items(core, std::move(write));
  for (std::size_t i = 0; i < events.size(); ++i) {
    const BatchItemEvent& event = events[i];
    // A failed commit overrides the single results. With three rows and the second refused, a good
    // commit logs one warning and a failed one logs three; three events are sent either way.
    const Status& st = committed ? written[i] : committed;
    if (!st) {
      diagnostics.record_event("warning", "batch_item_persist_failed", "failed to persist batch item event",
                               json::sorted_object({{"batch_run_id", json::from_text(event.batch_run_id)},
                                                    {"error", json::from_text(st.error())},
                                                    {"event_type", json::from_text(event.type)},
                                                    {"item_id", json::from_text(event.item_id)}}));
    }
    send(core, kBatchItemEventName, payload_text(event));
  }
}

std::string sidecar_user_text(std::string_view text) {
  // Compared with the lower-cased text, so entries must be lower case; the Chinese terms are
  // compared with the text as it came.
  static constexpr std::array<std::string_view, 9> kTechnicalWords = {
      "task_id", "sse", "http", "api", "model=", "workertask", "atturls", "nano_banana", "ali-banana"};
  static constexpr std::array<std::string_view, 7> kTechnicalTerms = {"网关",     "接口", "图床", "上传",
                                                                      "下载地址", "附件", "轮询"};
  const std::string lower = text::ascii_lower(text);
  // The technical test comes first: a text with "网关", "失败" and "重试" gets the waiting message, not
  // the retry message.
  if (contains_any(lower, kTechnicalWords) || contains_any(text, kTechnicalTerms)) return "正在处理，请稍候...";
  if (contains(text, "失败") && contains(text, "重试")) return "本次处理未完成，稍后自动重试";
  return std::string(text);
}

void emit_sidecar_message(Core& core, DiagnosticsSink& diagnostics, std::string_view level, std::string_view text) {
  const std::string user = sidecar_user_text(text);
  // A level other than "warning" shows as an info line, while the diagnostics record keeps the
  // level as given.
  sidecar::emit_line(&core.host, level == "warning" ? sidecar::warning_line(user) : sidecar::info_line(user));
  diagnostics.record_event(level, "user_status", text, json::sorted_object({{"user_message", json::from_text(user)}}));
}

std::optional<std::string> server_reply_text(std::string_view technical) {
  // "{backend}生图失败：{the server's text}（HTTP {status}）", as the server route words a refused generation.
  constexpr std::string_view kOpen = "生图失败：";
  constexpr std::string_view kClose = "（HTTP ";
  const auto open = technical.find(kOpen);
  if (open == std::string_view::npos) return std::nullopt;
  const auto from = open + kOpen.size();
  // The last closing mark is taken, so a reply that contains "（HTTP " itself stays whole.
  // "X生图失败：busy（HTTP 503）" yields "busy".
  const auto close = technical.rfind(kClose);
  // A closing mark before the reply's start would make the unsigned length wrap around and take in
  // the rest of the text.
  if (close == std::string_view::npos || close < from) return std::nullopt;
  const std::string_view said = text::trim(technical.substr(from, close - from));
  if (said.empty()) return std::nullopt;
  return std::string(said);
}

bool is_stop_text(std::string_view technical) {
  return technical == kForcedStopText || technical == kRetryStoppedText;
}

std::string progress_user_text(std::string_view message) {
  // Tested first because user_error_message knows neither stop text and would answer with its
  // general failure message.
  if (is_stop_text(message)) return std::string(kStoppedText);
  std::string user = user_error_message(message);
  // The user message names the kind of failure; what the server itself said goes beside it, unless the message
  // quotes it already.
  if (auto said = server_reply_text(message); said && user.find(*said) == std::string::npos) {
    // With "X生图失败：busy（HTTP 503）" the user message is the network one, chosen by "HTTP", and
    // "（服务端返回：busy）" is added to it.
    user += "（服务端返回：" + *said + "）";
  }
  return user;
}

void emit_file_progress(Core& core, DiagnosticsSink& diagnostics, std::uint64_t position, std::uint64_t total,
                        std::string_view file_name, std::string_view status, std::string_view message) {
  const bool success = status == "success";
  const std::string user = success ? std::string("完成") : progress_user_text(message);
  sidecar::emit_line(&core.host, sidecar::file_progress_line(position, user, file_name, status, total));
  // A stop the user asked for is logged as what it is, not as a failure to take to support.
  const bool quiet = success || is_stop_text(message);
  diagnostics.record_event(quiet ? "info" : "error", "file_progress", message,
                           json::sorted_object({{"file_name", json::from_text(file_name)},
                                                {"index", json::Value(position)},
                                                {"status", json::from_text(status)},
                                                {"total", json::Value(total)},
                                                {"user_message", json::from_text(user)}}));
}

// The first match wins, so the order is part of the result: "保存超时" is reported as a failed save,
// not as a timeout, and "HTTP" alone means a network problem only when nothing above applies.
std::string user_error_message(std::string_view t) {
  constexpr std::string_view kFatal = "FATAL_ERROR:";
  // Needs both the marker and "HTTP" somewhere in the text: "HTTP 400 FATAL_ERROR: bad size" gives
  // "上游渠道报错：bad size". With nothing after the marker, the tests below decide.
  if (const auto at = t.find(kFatal); at != std::string_view::npos && contains(t, "HTTP")) {
    const std::string_view rest = text::trim(t.substr(at + kFatal.size()));
    if (!rest.empty()) return "上游渠道报错：" + std::string(rest);
  }
  if (contains(t, "积分不足") || contains(t, "Insufficient")) return "积分不足，请检查账号后重试";
  if (contains(t, "鉴权") || contains(t, "登录")) return "登录状态异常，请重新登录后重试";
  if (contains(t, "读取图片") || contains(t, "输入文件夹") || contains(t, "没有找到图片")) {
    return "图片读取失败，请检查文件或文件夹";
  }
  if (contains(t, "保存") || contains(t, "输出")) return "成品保存失败，请检查输出文件夹权限";
  if (contains(t, "超时") || contains(t, "timeout") || contains(t, "Timeout")) return "处理超时，请稍后重试";
  if (contains(t, "网络") || contains(t, "连接") || contains(t, "HTTP")) return "网络连接不稳定，请稍后重试";
  return "处理失败，请导出诊断包联系支持";
}

}  // namespace marlix::processor
