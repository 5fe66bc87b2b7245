#pragma once
// The page's questions about one local image: the whole file as a data URL, and whether it can be shown (finding
// an original that a batch run moved into "已处理").
#include <optional>
#include <string>

#include "core_state/core.hpp"
#include "json/node.hpp"
#include "json/value.hpp"
#include "support/result.hpp"

namespace marlix::preview_sources {

struct PreviewSourceRequest {
  std::string role;
  std::optional<std::string> path;
  std::optional<std::string> batch_item_id;
  std::optional<bool> allow_managed_original_repair;
};
Status read_record(const json::Node& node, PreviewSourceRequest& out);

Result<json::Value> image_data_url(Core& core, std::string path);
Result<json::Value> resolve_preview_source(Core& core, PreviewSourceRequest request);

}  // namespace marlix::preview_sources
