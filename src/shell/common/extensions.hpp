#pragma once
// The shell's own extension commands ("{extension}|{command}") as both hosts offer them, and the one route every
// call from the page takes: the permission check, the argument rules, then the core dispatcher or the host.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "commands/call.hpp"
#include "commands/dispatcher.hpp"
#include "core_state/core.hpp"
#include "json/value.hpp"
#include "support/result.hpp"

namespace marlix::shell {

using Respond = std::function<void(commands::Answer)>;
// For a host that sends a value's text out in the pieces it was written in.
using RespondWritten = std::function<void(commands::WrittenAnswer)>;

enum class WindowAction { Minimize, ToggleMaximize, Close, StartDragging, IsMaximized };

// What a host does behind the granted extension commands. Asynchronous ones answer through `respond`, once.
// Scope checks of the opener have run before open_url and open_path are called.
class ShellExtensions {
 public:
  virtual ~ShellExtensions() = default;
  virtual std::int64_t listen(const std::string& event) = 0;
  virtual void unlisten(const std::string& event, std::int64_t id) = 0;
  virtual Result<json::Value> window_action(WindowAction action) = 0;
  virtual Status open_url(const std::string& url) = 0;
  virtual Status open_path(const std::string& path) = 0;
  virtual Status reveal_item_in_dir(const std::string& path) = 0;
  virtual void updater_check(Respond respond) = 0;
  virtual void updater_download_and_install(std::int64_t handle, std::string channel, Respond respond) = 0;
  virtual void credential_get(std::string name, Respond respond) = 0;
  virtual void credential_set(std::string name, std::string value, Respond respond) = 0;
  virtual void credential_delete(std::string name, Respond respond) = 0;
};

// The event that carries the updater's progress messages: {"channel":…, "message":{"event":…, "data":…}}.
inline constexpr std::string_view kUpdaterProgressEvent = "updater-progress";
// The event the window sends after it was resized, moved between states or maximised: {width, height, maximized}.
inline constexpr std::string_view kWindowResizedEvent = "window-resized";

// A granted extension command: its arguments are taken and the host is called. Anything else is refused before
// any handler runs.
void dispatch_extension(ShellExtensions& ext, std::string_view name, const commands::Payload& args,
                        const Respond& respond);

// One call from the page's own origin, on the event-loop thread: extension commands through the grant, all other
// names to the core dispatcher ("Command {name} not found" when it has none).
void route_page_call(Core& core, const commands::Dispatcher& dispatcher, ShellExtensions& ext, std::string name,
                     commands::Payload args, Respond respond);
void route_page_call(Core& core, const commands::Dispatcher& dispatcher, ShellExtensions& ext, std::string name,
                     commands::Payload args, RespondWritten respond);

}  // namespace marlix::shell
