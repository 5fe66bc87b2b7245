#pragma once
// One call of `start_processing`: the run's checks, its inputs and row, one item task per input under the run's
// concurrency limit, and the final totals once every item task has ended.
#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "core_state/core.hpp"
#include "diagnostics/sink.hpp"
#include "json/value.hpp"
#include "processor/config.hpp"
#include "processor/item_task.hpp"
#include "support/result.hpp"

namespace marlix::processor {

class ItemStages;

inline constexpr std::string_view kInputDirMissing = "输入文件夹不存在";
inline constexpr std::string_view kPromptMissing = "请填写 Prompt 或选择官方特调";
inline constexpr std::string_view kStopRequestedLine = "用户请求停止处理";

// "vorel-{unix ms}", the millisecond strictly increasing within the process.
std::string generate_batch_run_id(Core& core);

// The first line of the run's diagnostics file: no credential, no address of the run's own key.
json::Value batch_run_summary(const ProcessConfig& config);

// Only without chosen inputs must the input folder exist; the output folder is made with its parents.
Status check_batch_dirs(DiagnosticsSink& diagnostics, const ProcessConfig& config);

ItemTemplate build_item_template(const ProcessConfig& config, std::string run_id);

// A `concurrency` of 0 would admit no item and never answer: it counts as 1.
std::size_t effective_concurrency(std::uint32_t concurrency);

// The run: {"failed": f, "succeeded": s} once every started item has ended, or the first failed check's text.
// `diagnostics` receives the run's entries (the core's log in the program); `stages` runs each item's attempts and
// completion.
boost::asio::awaitable<Result<json::Value>> run_batch(Core& core, DiagnosticsSink& diagnostics, ItemStages& stages,
                                                      ProcessConfig config);

// The command.
boost::asio::awaitable<Result<json::Value>> start_processing(Core& core, ProcessConfig config);

}  // namespace marlix::processor
