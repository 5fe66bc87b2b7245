#include "diagnostics/export.hpp"

#include <chrono>

#include "diagnostics/bundles.hpp"
#include "diagnostics/diagnostics.hpp"
#include "runtime/runtime.hpp"
#include "support/files.hpp"
#include "support/page_paths.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"

namespace marlix::diagnostics {

namespace fs = std::filesystem;

namespace {

// Lines recorded before the export belong in the copy; a writer stuck on a slow disk must not hold the user up.
constexpr std::chrono::milliseconds kFlushWait{2000};

}  // namespace

boost::asio::awaitable<Result<json::Value>> export_latest_diagnostics(Core& core) {
  auto dir = diagnostics_dir(core.settings.dirs);
  if (!dir) co_return fail(dir.error());
  co_await runtime::blocking(core.runtime, [&core] { return core.diagnostics.flush(kFlushWait); });

  auto entries = files::list_dir(*dir);
  if (!entries) co_return fail("读取诊断目录失败: " + entries.error());
  auto bundles = collect_diagnostics_bundles(*entries);
  sorting::sort_diagnostics_bundles(bundles);
  if (bundles.empty()) co_return fail("暂无可导出的诊断包");
  const fs::path newest = bundles.back().path;

  const std::string name = newest.filename().native();
  DialogRequest request;
  request.mode = DialogRequest::Mode::SaveFile;
  request.proposed_name = text::is_valid_utf8(name) ? name : "marlix-debug.age";
  // The closures handed to the blocking pool capture only references to this frame: `blocking` builds its own
  // closure inside a co_await, and g++ 12 destroys such a temporary twice when its captures own memory.
  const DialogAnswer answer =
      co_await runtime::blocking(core.runtime, [&core, &request] { return core.host.run_dialog(request); });
  if (answer.non_local) co_return fail("导出路径无效");
  if (answer.paths.empty()) co_return fail("已取消导出");
  const fs::path target = answer.paths.front();
  if (!page_paths::for_writing(target.native())) co_return fail("导出路径无效");

  // Copied in pieces, and only from a regular file: the newest entry may be a link to anything.
  const Status copied = co_await runtime::blocking(
      core.runtime, [&newest, &target]() -> Status { return files::copy_regular_file(newest, target); });
  if (!copied) co_return fail("导出诊断包失败: " + copied.error());
  co_return json::Value(paths::path_to_text(target));
}

}  // namespace marlix::diagnostics
