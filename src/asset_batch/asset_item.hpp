#pragma once
// One asset card of an asset batch, generated per command call: the item's checks, a private working folder
// beside the output file, its local references, one generation through the gateway on either route, and the
// result written in the format that the output's extension names. Nothing is kept between calls.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/node.hpp"
#include "json/value.hpp"
#include "support/result.hpp"

namespace marlix {
struct Core;
}

namespace marlix::asset_batch {

inline constexpr std::string_view kAssetItemEvent = "asset-batch-item-event";
inline constexpr std::string_view kAssetWorkFolderName = ".marlix_asset_batch";

struct AssetGenerationInput {
  std::string item_id;
  std::string batch_run_id;
  std::int64_t index = 0;
  std::int64_t total = 0;
  std::string asset;
  std::string asset_type;
  std::string model;
  std::string quality;
  std::string aspect_ratio;
  std::vector<std::string> references;  // [] when missing
  std::string prompt;
  std::string source;
  std::string output;
  std::string backend;
  std::string base_url;
  std::string api_key;
  std::string cloud_server;
  std::string token;
};
Status read_record(const json::Node& node, AssetGenerationInput& out);

struct AssetBatchItemResult {
  std::string item_id;
  std::string output_path;
  std::optional<double> credits_cost;
  std::optional<std::string> cloud_task_id;
  std::optional<std::string> server_result_url;
  std::string status;  // "completed" or "server_completed_local_failed"
  std::optional<std::string> error_message;
};
json::Value to_json(const AssetBatchItemResult& r);

// "资产任务缺少 item_id", "… prompt", "… output" for the first of them that is blank.
Status check_asset_generation_input(const AssetGenerationInput& input);

// The item's working folder name: the file-name sanitiser, with NUL and every other control character made "_"
// as well (the system would cut the name at a NUL and name another item's folder); trimmed of white space and
// then of full stops; its first 96 characters; "asset-item" when nothing is left.
std::string asset_item_folder_name(std::string_view item_id);

// The first reference that is not blank, trimmed; "" when there is none.
std::string original_path_of(const std::vector<std::string>& references);

struct AssetItemEventFields {
  std::string_view type;    // "item_started", "item_completed", "item_failed"
  std::string_view status;  // "generating", "completed", "failed"
  std::string_view progress_text;
  std::optional<std::string> saved_path;
  std::optional<std::string> error_message;
  std::optional<double> credits_cost;
};
json::Value asset_item_event_payload(const AssetGenerationInput& input, const AssetItemEventFields& fields);
void emit_asset_batch_item_event(Core& core, const AssetGenerationInput& input, const AssetItemEventFields& fields);

// Writes the gateway's saved file as `output`: JPEG (quality 75) for .jpg/.jpeg, PNG for .png, the bytes as they
// are otherwise; the extension is the output's, else the source's, else ".png". Removes the source afterwards.
// Blocking (decodes and encodes).
Status save_asset_result(Core& core, const std::filesystem::path& source, const std::filesystem::path& output);

// Command `generate_asset_batch_item`.
boost::asio::awaitable<Result<json::Value>> generate_asset_batch_item(Core& core, AssetGenerationInput input);

// Command `select_jsonl_file`: the open dialog with the filter "JSONL"; the path, or null on cancel.
boost::asio::awaitable<Result<json::Value>> select_jsonl_file(Core& core);

}  // namespace marlix::asset_batch
