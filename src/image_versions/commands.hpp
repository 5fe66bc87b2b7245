#pragma once
// The page's commands of the image-version library: its root, archiving a result as the next version, listing
// an asset's versions, writing a version back over an output, and finding an output's versions anywhere.
#include <optional>
#include <string>

#include "core_state/core.hpp"
#include "json/value.hpp"
#include "support/result.hpp"

namespace marlix::image_versions {

Result<json::Value> get_image_version_root(Core& core);
Result<json::Value> set_image_version_root(Core& core, std::string path);
Result<json::Value> archive_image_version(Core& core, std::string source_path, std::string task, std::string asset);
Result<json::Value> list_image_versions(Core& core, std::string task, std::string asset);
Result<json::Value> activate_image_version(Core& core, std::string archived_path, std::string output_path);
Result<json::Value> find_image_versions_by_output(Core& core, std::string output_path,
                                                  std::optional<std::string> asset);

}  // namespace marlix::image_versions
