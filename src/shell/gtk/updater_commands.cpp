// updater|check and updater|download_and_install: the network and the file work run on the blocking pool; the
// progress messages reach the page as events of its channel; a verified package replaces the program, which then
// restarts itself in place.
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "json/writer.hpp"
#include "runtime/runtime.hpp"
#include "shell/gtk/shell.hpp"

namespace marlix::gtk_shell {

void Shell::updater_check(shell::Respond respond) {
  boost::asio::post(core_->runtime.blocking_pool(), [this, respond = std::move(respond)] {
    auto record = updater_.check();
    respond(record ? commands::Answer{true, json::write(*record)} : commands::Answer{false, record.error()});
  });
}

void Shell::updater_download_and_install(std::int64_t handle, std::string channel, shell::Respond respond) {
  boost::asio::post(core_->runtime.blocking_pool(), [this, handle, channel = std::move(channel),
                                                     respond = std::move(respond)]() mutable {
    auto verified = updater_.download_verified(handle, [&](json::Value message) {
      json::Value event = json::Value::object();
      event["channel"] = channel;
      event["message"] = std::move(message);
      emit_event(shell::kUpdaterProgressEvent, json::write(event));
    });
    if (!verified) return respond({false, verified.error()});
    const std::filesystem::path program = updater_.settings().program;
    if (auto st = shell::install_verified_update(*verified, program); !st) return respond({false, st.error()});
    // The new program takes this process's place, as the installer does elsewhere; queued behind the last
    // progress event so that the page has seen "Finished".
    queue_.post([this, program, respond = std::move(respond)] {
      // Give up the bus name first, so that the new program does not find it taken and hand over to us.
      if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app_))) {
        GVariant* released = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
            g_variant_new("(s)", context_.identifier.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        if (released) g_variant_unref(released);
      }
      std::fflush(stdout);
      std::fflush(stderr);
      const std::string file = program.string();
      char* argv[] = {const_cast<char*>(file.c_str()), nullptr};
      ::execv(file.c_str(), argv);
      respond({false, "更新已安装，但重启失败，请手动重新打开程序"});
    });
  });
}

}  // namespace marlix::gtk_shell
