#pragma once
// What the window is built from, fixed by the build: identity, the window "main", the updater and the grant.
// It is built once at start on a thread of its own with an 8 MiB stack.
#include <span>
#include <string>
#include <string_view>

#include "shell/common/updater.hpp"
#include "support/result.hpp"

namespace marlix::gtk_shell {

struct WindowConfig {
  std::string label = "main";
  std::string page = "index.html";
  std::string title = "澜影";
  int width = 1100, height = 750;
  int min_width = 900, min_height = 600;
};

struct AppContext {
  std::string identifier;
  std::string product_name = "澜影";
  std::string version;
  std::string description = "Marlix — 批量修图工具";
  WindowConfig window;
  std::span<const std::string_view> granted;
  shell::UpdaterSettings updater;
  std::string dev_origin;   // development page server without a trailing "/", debug builds only
  bool automation = false;  // test builds: control socket, recorded opener
};

AppContext build_app_context();

// Runs build_app_context on its own thread with an 8 MiB stack and waits for it; the failure is the fatal text.
Result<AppContext> build_app_context_on_context_thread();

}  // namespace marlix::gtk_shell
