#pragma once
// Originals that a batch run moved aside: where they went, and the batch item row that still names the old place.
#include <filesystem>
#include <optional>
#include <string_view>

#include "db/store.hpp"
#include "support/result.hpp"

namespace marlix::preview_sources {

inline constexpr std::string_view kProcessedFolderName = "已处理";

// parent / "已处理" / file name; none for a root, a path without a file name, or a file already in "已处理".
std::optional<std::filesystem::path> processed_original_path(const std::filesystem::path& path);

// Compare-and-set of the item's original_path from `old_path` to `new_path`: a missing row, a null value or any
// other value changes nothing and is no failure.
Status repair_original_path(const db::Store& store, std::string_view batch_item_id, std::string_view old_path,
                            std::string_view new_path);

}  // namespace marlix::preview_sources
