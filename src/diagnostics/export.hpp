#pragma once
// The page's command `export_latest_diagnostics`: copies the newest bundle, unchanged, to a place the user picks.
#include <boost/asio/awaitable.hpp>

#include "core_state/core.hpp"
#include "json/value.hpp"
#include "support/result.hpp"

namespace marlix::diagnostics {

// Answers the chosen path as text. Errors: the folder's own, "读取诊断目录失败: {}", "暂无可导出的诊断包",
// "已取消导出", "导出路径无效", "导出诊断包失败: {}".
boost::asio::awaitable<Result<json::Value>> export_latest_diagnostics(Core& core);

}  // namespace marlix::diagnostics
