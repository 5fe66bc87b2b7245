/*
 * Builds an event's JSON text by hand, with the writer's helpers for the data and the quoted event
 * name, and sends it on the hub's channel.
 */
#include "plugin_core/hooks.hpp"

#include "json/writer.hpp"

namespace marlix::plugin_core {

std::string plugin_hook_message(std::string_view event, const json::Value& data) {
  std::string out = "{\"data\":";
  out += json::write(data);
  out += ",\"event\":";
  json::append_string(out, event);
  out += '}';
  return out;
}

void broadcast_plugin_event(PluginHub& hub, std::string_view event, json::Value data) {
  hub.channel.send(plugin_hook_message(event, data));
}

}  // namespace marlix::plugin_core
