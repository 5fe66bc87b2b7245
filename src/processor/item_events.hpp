#pragma once
// What the page and the log learn of a batch run: "batch-item-event" carries an item's whole state after its row
// was written (so the list and the database agree), "sidecar-log" carries short lines in the user's wording while
// the diagnostics log keeps the technical text.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core_state/core.hpp"
#include "db/batch_items.hpp"
#include "db/statement_cache.hpp"
#include "diagnostics/sink.hpp"
#include "json/value.hpp"

namespace marlix::processor {

inline constexpr std::string_view kBatchItemEventName = "batch-item-event";

// The item's row and the page's payload are one record.
using BatchItemEvent = db::ItemEventRow;

// The payload: the batch processor's thirteen keys, sorted, absent values as null, written as json::write writes
// that object.
std::string payload_text(const BatchItemEvent& event);

// A record the item writes together with its row (a legacy task row, the billing columns): its failure is ignored.
using RecordWrite = std::function<void(db::StatementCache&)>;

// Writes the item's row, then sends the event, in the caller's task. A failed write is logged as
// `batch_item_persist_failed` and the event still goes; nothing reaches the caller. `along` goes into the same
// transaction after the row, so that the item's adjacent writes cost one commit.
boost::asio::awaitable<void> record_item_event(Core& core, DiagnosticsSink& diagnostics, BatchItemEvent event,
                                               RecordWrite along = {});

// Runs `write` in the next group of item writes (see db::GroupedWrites) and resumes the caller once that group is
// committed, with the write's own result or the group's failure. The caller's thread never blocks.
boost::asio::awaitable<Status> write_with_other_items(Core& core, db::GroupedWrites::Write write);

// Reports that follow one another with nothing in between: their rows in order and `along` in one transaction, then
// the events in order. Each event still goes only once its row (or a later state of it) is stored.
boost::asio::awaitable<void> record_item_events(Core& core, DiagnosticsSink& diagnostics,
                                                std::vector<BatchItemEvent> events, RecordWrite along = {});

// The user's wording of a message line: technical words become "正在处理，请稍候...", a failure that will be retried
// "本次处理未完成，稍后自动重试", anything else stays.
std::string sidecar_user_text(std::string_view text);
// `level` is "info" or "warning".
void emit_sidecar_message(Core& core, DiagnosticsSink& diagnostics, std::string_view level, std::string_view text);
// `position` counts from 1. "success" shows "完成"; a forced stop's text "已停止", logged as information; anything
// else the user message of `message`, followed by what the server itself answered when `message` quotes it.
void emit_file_progress(Core& core, DiagnosticsSink& diagnostics, std::uint64_t position, std::uint64_t total,
                        std::string_view file_name, std::string_view status, std::string_view message);

// One of eight fixed user messages for a technical failure text.
std::string user_error_message(std::string_view technical);

// The texts an item's forced stop leaves in its progress line, and the word the user sees for them.
inline constexpr std::string_view kForcedStopText = "任务被强制中止";
inline constexpr std::string_view kRetryStoppedText = "重试被强制中止";
inline constexpr std::string_view kStoppedText = "已停止";
bool is_stop_text(std::string_view technical);

// What the server itself answered to a refused generation, when the technical text quotes it.
std::optional<std::string> server_reply_text(std::string_view technical);
// The user text of a failed item's progress line.
std::string progress_user_text(std::string_view message);

}  // namespace marlix::processor
