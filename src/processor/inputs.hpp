#pragma once
// The ordered inputs of one run: chosen items of a re-run, a list of chosen files, or the images of the input
// folder. The list is final: one item task per entry, in this order.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/sink.hpp"
#include "processor/config.hpp"
#include "support/result.hpp"

namespace marlix::processor {

inline constexpr std::string_view kNoFolderImages = "输入文件夹中没有找到图片文件";
inline constexpr std::string_view kNoChosenImages = "选中的图片不存在或不是支持的图片文件";

struct BatchInput {
  std::optional<std::uint64_t> index;  // the page's numbering; absent for folder inputs
  std::optional<std::uint64_t> total;
  std::filesystem::path path;
  std::optional<std::string> input_image_url;
  std::optional<std::string> item_id;  // never blank
  std::uint32_t retry_count = 0;
};

// A regular file (after links) named *.jpg, *.jpeg, *.png or *.webp, the extension in any case.
bool is_supported_image_file(const std::filesystem::path& path);
// Begins with "http://" or "https://", case counts.
bool is_web_address(std::string_view text);

Result<std::vector<BatchInput>> collect_input_images(DiagnosticsSink& diagnostics, const ProcessConfig& config);
Result<std::vector<BatchInput>> collect_explicit_inputs(DiagnosticsSink& diagnostics,
                                                        const std::vector<ProcessInputItem>& items,
                                                        const ProcessConfig& config);

bool same_explicit_input(const BatchInput& a, const BatchInput& b);
// Of neighbours equal in path and address only the first stays; the list must be sorted already.
void dedup_explicit_inputs(std::vector<BatchInput>& inputs);

}  // namespace marlix::processor
