// marlix: the program a user starts. One instance per user; a later launch hands over and ends at once.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "commands/dispatcher.hpp"
#include "commands/table.hpp"
#include "core_state/build_config.hpp"
#include "core_state/core.hpp"
#include "runtime/runtime.hpp"
#include "shell/common/process_memory.hpp"
#include "shell/gtk/app_context.hpp"
#include "shell/gtk/shell.hpp"
#include "shell/gtk/single_instance.hpp"

namespace {

using namespace marlix;
using namespace marlix::gtk_shell;

[[noreturn]] void leave(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  // Runtime threads may still be working; static destructors must not race them, and running work ends with the
  // process without clean-up of its own.
  _exit(code);
}

[[noreturn]] void fatal_start(const std::string& error) {
  std::fprintf(stderr, "Marlix 启动失败: %s\n", error.c_str());
  leave(1);
}

void on_activate(GApplication*, gpointer shell) {
  static_cast<Shell*>(shell)->on_activate();
}

int run() {
  const std::string identifier = build_config::kAppIdentifier;
  if (!g_application_id_is_valid(identifier.c_str())) fatal_start("invalid application identifier " + identifier);

  // Uniqueness first, so that a later launch hands over before anything else starts. GtkApplication does it on
  // the session bus; without a bus a lock file and a socket in the runtime folder do.
  const bool bus = session_bus_available();
  LocalInstanceLock local_lock;
  if (!bus) {
    std::string error;
    switch (local_lock.acquire(identifier, error)) {
      case LocalInstanceLock::Outcome::HandedOver: return 0;
      case LocalInstanceLock::Outcome::Failed: fatal_start(error);
      case LocalInstanceLock::Outcome::Primary: break;
    }
  }
  GtkApplication* app =
      gtk_application_new(identifier.c_str(), bus ? G_APPLICATION_DEFAULT_FLAGS : G_APPLICATION_NON_UNIQUE);
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(app), nullptr, &error)) {
    const std::string text = error ? error->message : "registration failed";
    g_clear_error(&error);
    fatal_start(text);
  }
  if (g_application_get_is_remote(G_APPLICATION(app))) {
    // The running instance gets "activate" and comes forward; its arguments would change nothing. The call only
    // queues the message: it must be written out before this process ends, or the running window never hears it.
    g_application_activate(G_APPLICATION(app));
    if (GDBusConnection* connection = g_application_get_dbus_connection(G_APPLICATION(app))) {
      g_dbus_connection_flush_sync(connection, nullptr, nullptr);
    }
    g_object_unref(app);
    return 0;
  }

  auto context = build_app_context_on_context_thread();
  if (!context) {
    std::fprintf(stderr, "%s\n", context.error().c_str());
    leave(1);
  }

  runtime::Runtime rt;
  Shell shell(*context, app);
  Core core(settings_from_environment(), rt, shell);
  const commands::Dispatcher dispatcher(commands::command_table());
  shell.attach(core, dispatcher);
  if (!bus) {
    std::string listen_error;
    if (!local_lock.listen([&shell] { shell.focus_main_window(); }, listen_error)) fatal_start(listen_error);
  }

  g_signal_connect(app, "activate", G_CALLBACK(on_activate), &shell);
  char arg0[] = "marlix";
  char* argv[] = {arg0, nullptr};
  const int status = g_application_run(G_APPLICATION(app), 1, argv);
  // The run's log is written behind the callers' backs; its last entries must reach the file before the exit.
  core.diagnostics.flush(std::chrono::seconds(2));
  leave(status);
}

}  // namespace

int main() {
  // A write to a closed socket must fail, not end the program.
  ::signal(SIGPIPE, SIG_IGN);
  marlix::shell::keep_large_buffers();
  return run();
}
