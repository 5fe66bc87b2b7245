#pragma once
// The run's diagnostics log as the rest of the system uses it. `record_event` is the one routine through which
// every subsystem reports a notable step; it never fails and never waits on encryption.
#include <filesystem>
#include <string_view>

#include "diagnostics/log.hpp"
#include "json/value.hpp"
#include "support/app_dirs.hpp"
#include "support/result.hpp"

namespace marlix::diagnostics {

// "diagnostics" inside the application data folder, created with its parents each time it is asked for.
// Errors: "获取应用数据目录失败: {}", "创建诊断目录失败: {}".
Result<std::filesystem::path> diagnostics_dir(const AppDirs& dirs);

// Trims the folder to the twenty newest bundles and makes a new run current; its first line carries `summary`.
// Does nothing when the folder cannot be had.
void start_diagnostics_run(DiagnosticsLog& log, const AppDirs& dirs, json::Value summary);

// One `DiagnosticEntry` of the current run: {"details","event","level","message","ts"}. Dropped when no run has
// started. Credentials are redacted first (see redaction.hpp).
void record_event(DiagnosticsLog& log, std::string_view level, std::string_view event, std::string_view message,
                  json::Value details);

// Every credential the core handles (the log-in token of a command, the services' and image hosts' keys when they
// are loaded) is remembered here, so that no text of the log can carry it.
void remember_secret(DiagnosticsLog& log, std::string_view secret);

}  // namespace marlix::diagnostics
