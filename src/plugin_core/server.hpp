#pragma once
// The plugin hook server: WebSocket on 127.0.0.1 at the configured port. Every connection gets every hook message
// broadcast while it is connected, as one text frame each, in order; what clients send is read and dropped.
#include <cstdint>

#include "plugin_core/hooks.hpp"

namespace marlix::runtime {
class Runtime;
}

namespace marlix::plugin_core {

// Starts `run_plugin_server` as a detached task on the runtime and returns at once. On success the server writes
// "Plugin WebSocket server listening on 127.0.0.1:{port}" to stdout; when the port cannot be bound it writes
// "Failed to bind plugin WS server: {error}" to stderr and ends, and the application runs on without hooks.
// `hub` outlives the runtime's tasks (the core owns both).
void start_plugin_server(runtime::Runtime& rt, PluginHub& hub, std::uint16_t port);

}  // namespace marlix::plugin_core
