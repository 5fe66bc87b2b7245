/*
 * Takes a call from the page to the host or to the core. Both route_page_call overloads wrap the
 * caller's callback in a shared Reply and hand it to route_to, which sends a name with a bar to
 * dispatch_extension and other names to the core dispatcher. dispatch_extension checks the grant,
 * takes the arguments and only then calls the host, so a refused name or a bad argument is
 * answered with ok false before a ShellExtensions method runs.
 */
#include "shell/common/extensions.hpp"

#include "support/page_paths.hpp"

#include <memory>
#include <nlohmann/json.hpp>

#include "commands/args.hpp"
#include "json/writer.hpp"
#include "shell/common/opener_scope.hpp"
#include "shell/common/permissions.hpp"

namespace marlix::shell {
namespace {

using commands::Answer;

Answer answer_of(const Result<json::Value>& r) {
  return r ? Answer{true, json::write(*r)} : Answer{false, r.error()};
}
// A Status carries no value, so success is answered with the JSON text null.
Answer answer_of(const Status& s) {
  return s ? Answer{true, "null"} : Answer{false, s.error()};
}

// Makes the optional integer mandatory: a failed take passes its error on, and a take that
// succeeds without a value becomes the missing-key error.
Result<std::int64_t> required_int(std::string_view key, const commands::Payload& p, std::string_view name) {
  auto v = commands::take(commands::arg::OptInt{key}, p, name);
  if (!v) return fail(v.error());
  if (!*v) return fail(commands::invalid_args(key, name, commands::missing_key_reason(name, key)));
  return **v;
}

std::optional<WindowAction> window_action_of(std::string_view command) {
  if (command == "minimize") return WindowAction::Minimize;
  if (command == "toggle_maximize") return WindowAction::ToggleMaximize;
  if (command == "close") return WindowAction::Close;
  if (command == "start_dragging") return WindowAction::StartDragging;
  if (command == "is_maximized") return WindowAction::IsMaximized;
  return std::nullopt;
}

}  // namespace

void dispatch_extension(ShellExtensions& ext, std::string_view name, const commands::Payload& args,
                        const Respond& respond) {
  // Must stay first: the branches below end in untested last cases, such as credentials|set, which
  // hold only for names from the grant list.
  if (!is_granted_extension_command(name)) return respond(Answer{false, refused_command_text(name)});
  const auto bar = name.find('|');
  // "opener|open_url" has its bar at 6 and splits into "opener" and "open_url".
  const std::string_view extension = name.substr(0, bar);
  const std::string_view command = name.substr(bar + 1);
  const auto text = [&](std::string_view key) { return commands::take(commands::arg::Text{key}, args, name); };

  if (extension == "events") {
    auto event = text("event");
    if (!event) return respond(Answer{false, event.error()});
    if (command == "listen") return respond(Answer{true, std::to_string(ext.listen(*event))});
    auto id = required_int("eventId", args, name);
    if (!id) return respond(Answer{false, id.error()});
    ext.unlisten(*event, *id);
    return respond(Answer{true, "null"});
  }
  // The grant list holds five window commands and window_action_of maps each of them, so the
  // dereference finds a value. A window command added to the list needs a mapping there too.
  if (extension == "window") return respond(answer_of(ext.window_action(*window_action_of(command))));
  if (extension == "opener") {
    auto target = text(command == "open_url" ? "url" : "path");
    if (!target) return respond(Answer{false, target.error()});
    if (command == "open_url") {
      if (auto st = check_open_url(*target); !st) return respond(answer_of(st));
      return respond(answer_of(ext.open_url(*target)));
    }
    if (command == "open_path") {
      if (auto st = check_open_path(*target); !st) return respond(answer_of(st));
      return respond(answer_of(ext.open_path(*target)));
    }
    // The lookup only decides whether to go on; the host gets the path as the page sent it.
    if (!page_paths::for_reading(*target)) return respond(Answer{false, "路径不存在: " + *target});
    return respond(answer_of(ext.reveal_item_in_dir(*target)));
  }
  if (extension == "updater") {
    if (command == "check") return ext.updater_check(respond);
    auto handle = required_int("rid", args, name);
    if (!handle) return respond(Answer{false, handle.error()});
    // The channel is optional: without one the host gets an empty string, while a failed take is
    // still answered as an error.
    auto channel = commands::take(commands::arg::OptText{"channel"}, args, name);
    if (!channel) return respond(Answer{false, channel.error()});
    return ext.updater_download_and_install(*handle, channel->value_or(""), respond);
  }
  // credentials
  auto key = text("name");
  if (!key) return respond(Answer{false, key.error()});
  if (key->empty()) return respond(Answer{false, "凭据名称不能为空"});
  if (command == "get") return ext.credential_get(std::move(*key), respond);
  if (command == "delete") return ext.credential_delete(std::move(*key), respond);
  auto value = text("value");
  if (!value) return respond(Answer{false, value.error()});
  ext.credential_set(std::move(*key), std::move(*value), respond);
}

namespace {

void route_to(Core& core, const commands::Dispatcher& dispatcher, ShellExtensions& ext, std::string name,
              commands::Payload args, std::shared_ptr<commands::Reply> reply) {
  if (is_extension_command(name)) {
    // The lambda holds its own reference to the reply, so a host can answer after route_to has
    // returned.
    dispatch_extension(ext, name, args, [reply](Answer a) {
      if (a.ok) {
        reply->succeed(std::move(a.text));
      } else {
        reply->fail(std::move(a.text));
      }
    });
    return;
  }
  // The name and the reply are passed without a move because both are needed again when no handler
  // takes the call.
  commands::Call call{name, std::move(args), reply};
  if (dispatcher.dispatch(core, std::move(call)) == commands::Dispatched::NotHandled) {
    reply->fail(commands::not_found_text(name));
  }
}

}  // namespace

// Each call is answered exactly once, also when a host callback is dropped unanswered.
void route_page_call(Core& core, const commands::Dispatcher& dispatcher, ShellExtensions& ext, std::string name,
                     commands::Payload args, Respond respond) {
  route_to(core, dispatcher, ext, std::move(name), std::move(args),
           std::make_shared<commands::Reply>(std::move(respond)));
}

void route_page_call(Core& core, const commands::Dispatcher& dispatcher, ShellExtensions& ext, std::string name,
                     commands::Payload args, RespondWritten respond) {
  route_to(core, dispatcher, ext, std::move(name), std::move(args),
           std::make_shared<commands::Reply>(std::move(respond)));
}

}  // namespace marlix::shell
