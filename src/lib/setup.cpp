#include "lib/setup.hpp"

#include <sys/stat.h>

#include <filesystem>

#include "db/schema.hpp"
#include "diagnostics/diagnostics.hpp"
#include "plugin_core/server.hpp"
#include "single_frame/commands.hpp"
#include "single_frame_run/interrupted_runs.hpp"

namespace marlix::lib {

void remove_legacy_logs_dir(const Core& core) {
  if (!core.settings.dirs.data) return;
  const std::filesystem::path logs = *core.settings.dirs.data / "logs";
  struct stat st {};
  if (::stat(logs.c_str(), &st) != 0) return;
  // A file named "logs" is the user's, not the old log folder.
  if (!S_ISDIR(st.st_mode)) return;
  std::error_code ec;
  std::filesystem::remove_all(logs, ec);
}

Status setup_core(Core& core) {
  // The direct route's keys were loaded with the settings; no line of any log may carry them.
  const auto& keys = core.settings.direct_route;
  for (const std::string* key : {&keys.xais_service_key, &keys.ai521_api_key, &keys.dbgoc_api_key,
                                 &keys.image_hosts.toapis_api_key, &keys.image_hosts.image_host_api_key}) {
    diagnostics::remember_secret(core.diagnostics, *key);
  }
  if (auto st = db::init_database(core.db, core.settings.dirs); !st) return st;
  // Before the first command: a batch output replaced by a process that died before its rows committed goes back.
  single_frame::recover_interrupted_replacements(core);
  // Before the first command too: a billed single-frame run the process died in is failed and its charge refunded.
  single_frame::recover_interrupted_billed_runs(core);
  single_frame::fail_interrupted_tasks(core);
  remove_legacy_logs_dir(core);
  // Detached: set-up does not wait for the server, and a port already taken only costs the hooks.
  plugin_core::start_plugin_server(core.runtime, core.plugins, core.settings.plugin_port);
  return ok();
}

}  // namespace marlix::lib
