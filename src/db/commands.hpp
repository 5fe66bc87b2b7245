#pragma once
// The page's commands of the local store: configuration, history, batch runs and items, recovery. Short
// commands: each runs to its end and answers (the listings, the run deletion and the recovery, whose work grows
// with the rows, off the event-loop thread). The listings answer JSON text written as their rows are stepped.
#include <cstdint>
#include <optional>
#include <string>

#include "core_state/core.hpp"
#include "json/object_writer.hpp"
#include "json/value.hpp"
#include "support/result.hpp"

namespace marlix::db::handlers {

Result<json::Value> get_config(Core& core, std::string key);
Result<json::Value> save_config(Core& core, std::string key, std::string value);
Result<json::Written> get_history(Core& core);
Result<json::Written> get_batch_runs(Core& core, std::optional<std::int64_t> limit);
Result<json::Value> delete_batch_run(Core& core, std::string id);
Result<json::Written> get_batch_items(Core& core, std::string batch_run_id, std::optional<std::int64_t> offset,
                                      std::optional<std::int64_t> limit);
Result<json::Value> set_batch_item_review_status(Core& core, std::string item_id, std::string review_status);
Result<json::Written> recover_interrupted_batch_items(Core& core);

}  // namespace marlix::db::handlers
