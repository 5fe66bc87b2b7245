#pragma once
// The end of a batch item that has a result: which file is its result, the processed original moved into
// "已处理" beside it, the completed report, its billing columns and legacy row, and the plugins' hook. Never fails:
// the item counts as succeeded whatever goes wrong here.
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "processor/item_task.hpp"
#include "support/result.hpp"

namespace marlix::processor {

inline constexpr std::string_view kProcessedFolder = "已处理";
inline constexpr int kNumberedNames = 999;

// The saved path when the generation gave one; else the first of {stem}.jpg, .png, .webp, .jpeg that exists in
// the output folder.
std::optional<std::filesystem::path> find_output_path(const std::filesystem::path& output_dir,
                                                      const std::filesystem::path& input_path,
                                                      const std::optional<std::filesystem::path>& saved_path);

// Moves the original into "已处理" beside it under the first free name ("a.jpg", "a (1).jpg" … "a (999).jpg",
// then "a-{unix ms}.jpg") and answers where it now lies; an original already in such a folder stays. The move
// never replaces an entry (a file, a folder or a link, dangling or not): a name taken meanwhile makes it try the
// next. The error is the user's text of what failed.
Result<std::filesystem::path> move_processed_input(const std::filesystem::path& input_path, std::string_view file_name);

boost::asio::awaitable<void> complete_batch_item(ItemContext& context, const ItemSubject& item,
                                                 const ItemCompleted& done);

}  // namespace marlix::processor
