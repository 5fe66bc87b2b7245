#pragma once
// Hook events for local plugins: {"data":…,"event":…} (compact, keys in byte order), sent on the hook channel.
// Broadcasting never waits for a plugin and reports nothing; with no plugin connected the message is dropped.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "plugin_core/hook_channel.hpp"

namespace marlix::plugin_core {

// The process-wide part of the plugin server: the channel, and the port the server bound (0 until it has; the
// configured port may be 0, which lets tests take any free one).
struct PluginHub {
  HookChannel channel;
  std::atomic<std::uint16_t> bound_port{0};
};

std::string plugin_hook_message(std::string_view event, const json::Value& data);

void broadcast_plugin_event(PluginHub& hub, std::string_view event, json::Value data);

}  // namespace marlix::plugin_core
