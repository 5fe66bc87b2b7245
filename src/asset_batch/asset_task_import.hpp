#pragma once
// The asset task import: the image tasks of a task file, shaped for the asset batches of the batch mode.
#include <optional>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "marlixgen_protocol/task_file.hpp"
#include "support/result.hpp"

namespace marlix {
struct Core;
}

namespace marlix::asset_batch {

// A reference that image generation cannot use, kept whole so that the page can show it.
struct AssetTaskReference {
  std::string kind;
  std::string slot;
  std::string src;
  std::optional<std::string> role;
};

struct AssetTask {
  std::string asset;
  std::string type;  // the asset type of the make, variant names folded into their base type
  std::string model;
  std::string quality;
  std::string aspect_ratio;
  std::vector<std::string> references;  // sources of the image references
  std::string prompt;
  std::string source;
  std::string output;
  std::vector<AssetTaskReference> unsupported_references;
  std::vector<std::string> warnings;
  bool legacy_format = false;
};

// Every task whose make starts with "image.", in line order; an error when there is none.
Result<std::vector<AssetTask>> asset_tasks_from(const marlixgen::ParsedTaskFile& file);

json::Value asset_task_to_json(const AssetTask& task);

// Command `read_asset_jsonl`: the reply is the array of asset tasks.
Result<json::Value> read_asset_jsonl(Core& core, std::string path);

}  // namespace marlix::asset_batch
