/*
 * Finds the diagnostics folder, readies it for a new run and passes entries and secrets on to the
 * log. A folder failure ends the start silently, so the previous run, if any, stays current.
 */
#include "diagnostics/diagnostics.hpp"

#include "diagnostics/bundles.hpp"
#include "support/os_error.hpp"

namespace marlix::diagnostics {

namespace fs = std::filesystem;

Result<fs::path> diagnostics_dir(const AppDirs& dirs) {
  if (!dirs.data) return fail("获取应用数据目录失败: neither XDG_DATA_HOME nor HOME is an absolute path");
  fs::path dir = *dirs.data / "diagnostics";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("创建诊断目录失败: " + os_error_text(ec));
  return dir;
}

void start_diagnostics_run(DiagnosticsLog& log, const AppDirs& dirs, json::Value summary) {
  auto dir = diagnostics_dir(dirs);
  if (!dir) return;
  // Trimming comes before the new run's file exists: 20 bundles kept plus the new one make 21.
  trim_diagnostics_bundles(*dir);
  log.start_run(*dir, std::move(summary));
}

void record_event(DiagnosticsLog& log, std::string_view level, std::string_view event, std::string_view message,
                  json::Value details) {
  log.record(level, event, message, std::move(details));
}

void remember_secret(DiagnosticsLog& log, std::string_view secret) {
  log.remember_secret(secret);
}

}  // namespace marlix::diagnostics
