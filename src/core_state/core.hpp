#pragma once
// The one object that holds the process-wide state. Hosts create it at start-up and hand it to every command;
// tests build a fresh one each.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "backends/settings.hpp"
#include "canvas/locks.hpp"
#include "core_state/host.hpp"
#include "db/store.hpp"
#include "diagnostics/log.hpp"
#include "imaging/vips_session.hpp"
#include "json/value.hpp"
#include "net/engine.hpp"
#include "plugin_core/hooks.hpp"
#include "run_control/run_control.hpp"
#include "run_control/start_gate.hpp"
#include "support/app_dirs.hpp"
#include "support/atomic_save.hpp"
#include "support/increasing_clock.hpp"
#include "support/timestamped_ids.hpp"

namespace marlix {

namespace runtime {
class Runtime;
}

inline constexpr std::uint16_t kDefaultPluginPort = 31415;

struct CoreSettings {
  std::string app_identifier;
  AppDirs dirs;
  std::uint16_t plugin_port = kDefaultPluginPort;
  std::string diagnostics_recipient;           // age recipient text ("age1…") of the diagnostics log
  backends::DirectRouteSettings direct_route;  // secrets: never logged, never shown to the page
  backends::DirectRouteTimings direct_timings;
};

// The build's identifier and diagnostics recipient, the folders from the environment, MARLIX_PLUGIN_PORT, and the
// direct-route settings.
CoreSettings settings_from_environment();

struct Core {
  Core(CoreSettings s, runtime::Runtime& rt, Host& h)
      : settings(std::move(s)), runtime(rt), host(h), diagnostics(settings.diagnostics_recipient) {}
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  CoreSettings settings;
  runtime::Runtime& runtime;
  Host& host;
  RunControl run_control;
  StartGate start_gate;            // spacing of generation request starts across every run
  IncreasingMillis id_clock;       // the millisecond of "{prefix}-{ms}" identifiers
  TimestampedIds timestamped_ids;  // single-frame tasks, traces and candidates
  AtomicSaver saver;
  canvas::CanvasLocks canvas_locks;  // one per canvas id, around each save and delete of it
  db::Store db;                      // the database file's path and the batch runs being processed
  imaging::VipsSession vips;
  net::HttpEngine http;
  diagnostics::DiagnosticsLog diagnostics;  // the current run's log
  plugin_core::PluginHub plugins;           // the hook channel to plugin connections

  // What a generation borrows, the direct route's settings read at the call: tests change them between calls.
  backends::GenerationServices generation_services() {
    return {runtime, saver, settings.direct_route, settings.direct_timings};
  }
  backends::DirectRoute direct_route() { return generation_services().direct_route(); }
};

// Writes the payload as JSON text (keys in the value's own order) and hands it to the host.
void emit_event(Core& core, std::string_view name, const json::Value& payload);

}  // namespace marlix
