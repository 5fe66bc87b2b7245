#pragma once
// One running instance per user. With a session bus GtkApplication's own uniqueness does the hand-over; without
// one, a lock file and a Unix socket in the user's runtime folder do it: the later launch connects, asks the
// running one to come forward, and ends.
#include <functional>
#include <string>

#include <gio/gio.h>

namespace marlix::gtk_shell {

class LocalInstanceLock {
 public:
  enum class Outcome { Primary, HandedOver, Failed };

  LocalInstanceLock() = default;
  LocalInstanceLock(const LocalInstanceLock&) = delete;
  LocalInstanceLock& operator=(const LocalInstanceLock&) = delete;
  ~LocalInstanceLock();

  // Takes the lock, or hands over to the instance that holds it. `error` is set on Failed.
  Outcome acquire(const std::string& identifier, std::string& error);
  // Primary only: serve hand-overs on the GTK main context; `on_activate` runs on the GTK thread.
  bool listen(std::function<void()> on_activate, std::string& error);

 private:
  static gboolean on_incoming(GSocketService*, GSocketConnection*, GObject*, gpointer self);

  int lock_fd_ = -1;
  std::string socket_path_;
  GSocketService* service_ = nullptr;
  std::function<void()> on_activate_;
};

// True when a session bus answers (GtkApplication's uniqueness needs one).
bool session_bus_available();

}  // namespace marlix::gtk_shell
