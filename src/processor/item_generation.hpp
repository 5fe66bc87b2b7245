#pragma once
// One attempt's generation of a batch item: a plain request from the run's settings, or the built-in official
// preset stepped here (each step raced against the forced stop, which the preset runner of the single-frame mode
// does not do). The diagnostics record of a backend's result.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/request.hpp"
#include "generation_client/official_presets.hpp"
#include "processor/item_task.hpp"
#include "processor/stop_race.hpp"

namespace marlix::processor {

// The preset the run's official identifier selects (trimmed, exact), or none for a plain generation.
const OfficialPipeline* item_pipeline(const ItemTemplate& item_template);

// `input_url_slot` is the attempts' working copy of the item's input address: read, and filled by an upload. On a
// forced stop the item's progress line says so and its billed share of the running cost is let go.
boost::asio::awaitable<OrStopped<GenerationOutcome>> generate_item_result(ItemContext& context, const ItemSubject& item,
                                                                          std::optional<std::string>& input_url_slot,
                                                                          std::uint32_t retry_count);

// The first attempt's "正在生成" report when it is the first thing the attempt does: a plain generation on the
// server route (the outside services bill first, a preset resolves its step first). Marks the context, so that the
// attempt does not report it again; none otherwise.
std::optional<BatchItemEvent> report_with_start(ItemContext& context, const ItemSubject& item);

// Settles the item's billed task; nothing when none is held. Delivered, the row keeps naming it (the completion
// writes it); asked back or abandoned (a forced stop refunds nothing), the item's row no longer names it, so that a
// recovery after a crash does not list it for a refund.
boost::asio::awaitable<void> settle_item_charge(ItemContext& context, const ItemSubject& item,
                                                generation_run::Settlement how);

void log_backend_result(const ItemContext& context, std::string_view file_name, std::string_view message, bool success);

}  // namespace marlix::processor
