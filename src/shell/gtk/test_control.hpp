#pragma once
// Test builds only: a Unix socket through which the window tests drive the real window, one JSON request per
// line: evaluate a function body in the page (promises awaited), read the window's state, resize or minimise it,
// emit an event from a runtime worker, take a screenshot.
#include <gio/gio.h>

#include <string>

namespace marlix::gtk_shell {

class Shell;

class TestControl {
 public:
  TestControl(Shell& shell, std::string path);
  ~TestControl();
  TestControl(const TestControl&) = delete;
  TestControl& operator=(const TestControl&) = delete;

  Shell& shell() { return shell_; }

 private:
  static gboolean on_incoming(GSocketService*, GSocketConnection*, GObject*, gpointer self);

  Shell& shell_;
  std::string path_;
  GSocketService* service_ = nullptr;
};

}  // namespace marlix::gtk_shell
