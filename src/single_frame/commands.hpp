#pragma once
// The page's commands of the single-frame store. Short commands: each runs to completion on a database connection
// of its own and answers with the records as stored; those whose work grows with their input (listings, sends from
// a batch, masks, confirmations and restores) run off the event-loop thread.
#include <optional>
#include <string>
#include <vector>

#include "core_state/core.hpp"
#include "json/value.hpp"
#include "single_frame/from_batch.hpp"
#include "single_frame/store.hpp"
#include "support/result.hpp"

namespace marlix::single_frame {

Result<json::Value> get_single_frame_tasks(Core& core);
Result<json::Value> create_single_frame_task(Core& core, SingleFrameTaskInput input);
Result<json::Value> update_single_frame_task(Core& core, SingleFrameTaskInput input);
Result<json::Value> delete_single_frame_task(Core& core, std::string id);
Result<json::Value> save_single_frame_mask(Core& core, std::string task_id, std::string mask_data_url);
Result<json::Value> discard_single_frame_candidate(Core& core, std::string task_id, std::string candidate_id);
Result<json::Value> create_single_frame_tasks_from_batch(Core& core, std::vector<SendToSingleFramePayload> payloads);
Result<json::Value> confirm_single_frame_candidate(Core& core, std::string task_id, std::string candidate_id);
Result<json::Value> restore_batch_item_version(Core& core, std::string version_id);
Result<json::Value> get_batch_item_versions(Core& core, std::optional<std::string> batch_run_id,
                                            std::optional<std::string> batch_item_id,
                                            std::optional<std::string> task_id);

// Set-up: settles the replacements a process that ended mid-way left behind (see replacement.hpp). Never fails.
void recover_interrupted_replacements(Core& core);

}  // namespace marlix::single_frame
