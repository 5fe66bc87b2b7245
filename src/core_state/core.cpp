/*
 * Builds the start-up settings from build constants, the resolved folders and one environment
 * variable, and passes events to the host as JSON text.
 */
#include "core_state/core.hpp"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "core_state/build_config.hpp"
#include "json/writer.hpp"

namespace marlix {

CoreSettings settings_from_environment() {
  CoreSettings s;
  s.app_identifier = build_config::kAppIdentifier;
  s.dirs = resolve_app_dirs(s.app_identifier);
  s.plugin_port = build_config::kPluginPortDefault;
  s.diagnostics_recipient = build_config::kDiagnosticsRecipient;
  // The build's port stays when the variable is unset, empty, above 65535 or not wholly decimal:
  // "8080x" stops the parse at the x and is ignored.
  if (const char* p = std::getenv("MARLIX_PLUGIN_PORT"); p && *p) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(p, p + std::strlen(p), value);
    if (ec == std::errc() && *end == '\0' && value <= 65535) s.plugin_port = static_cast<std::uint16_t>(value);
  }
  s.direct_route = backends::load_direct_route_settings(s.dirs.data);
  return s;
}

void emit_event(Core& core, std::string_view name, const json::Value& payload) {
  core.host.emit_event(name, json::write(payload));
}

}  // namespace marlix
