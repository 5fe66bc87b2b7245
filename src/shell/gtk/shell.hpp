#pragma once
// The window host: one GtkApplicationWindow "main" holding one WebKitWebView with the embedded page. It is the
// core's Host (events to the page, native dialogs) and offers the shell's extension commands behind the grant.
// Every GTK and WebKit call happens on the GTK thread; other threads hand work over through the UiQueue.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "commands/dispatcher.hpp"
#include "core_state/core.hpp"
#include "shell/common/extensions.hpp"
#include "shell/common/updater.hpp"
#include "shell/gtk/app_context.hpp"
#include "shell/gtk/ui_queue.hpp"

namespace marlix::gtk_shell {

class TestControl;

class Shell final : public Host, public shell::ShellExtensions {
 public:
  Shell(const AppContext& context, GtkApplication* app);
  ~Shell() override;
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  void attach(Core& core, const commands::Dispatcher& dispatcher);

  // GtkApplication "activate": the first one creates the window and runs set-up; later ones (hand-overs from
  // later launches) bring "main" forward.
  void on_activate();
  void focus_main_window();

  // Host
  void emit_event(std::string_view name, std::string payload_json) override;
  DialogAnswer run_dialog(const DialogRequest& request) override;

  // ShellExtensions
  std::int64_t listen(const std::string& event) override;
  void unlisten(const std::string& event, std::int64_t id) override;
  Result<json::Value> window_action(shell::WindowAction action) override;
  Status open_url(const std::string& url) override;
  Status open_path(const std::string& path) override;
  Status reveal_item_in_dir(const std::string& path) override;
  void updater_check(shell::Respond respond) override;
  void updater_download_and_install(std::int64_t handle, std::string channel, shell::Respond respond) override;
  void credential_get(std::string name, shell::Respond respond) override;
  void credential_set(std::string name, std::string value, shell::Respond respond) override;
  void credential_delete(std::string name, shell::Respond respond) override;

  // For the scheme handlers, the bridge and the test control (GTK thread).
  const AppContext& context() const { return context_; }
  Core& core() { return *core_; }
  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  UiQueue& queue() { return queue_; }
  bool view_shows_page() const;
  void handle_page_message(JSCValue* message, WebKitScriptMessageReply* reply);
  void note_button_press(const GdkEventButton* event);
  void notify_resized();
  // The window's own close (the window manager's button, Alt+F4): true holds it back while the page stores what
  // it holds (a canvas edit waiting for its automatic save); the window closes when the page answers or after a
  // bounded wait.
  bool hold_close_for_page();
  void close_after_page();
  void page_reloaded() {
    listeners_.clear();
    bench_mark("page committed");
  }
  void bench_mark(const char* what) const;
  // Test builds: lets the window tests lead the view to another origin once, to show what such a page can reach.
  void allow_one_foreign_navigation() { foreign_navigation_pass_ = context_.automation; }
  bool take_foreign_navigation_pass() { return std::exchange(foreign_navigation_pass_, false); }
  // Test builds: how many navigations the policy has refused, so that a test can wait for a refusal to have happened.
  void note_refused_navigation() { refused_navigations_ += context_.automation ? 1 : 0; }
  std::int64_t refused_navigations() const { return refused_navigations_; }
  // Test builds: where opener calls are written instead of being carried out.
  const std::string& opener_log() const { return opener_log_; }

 private:
  void create_main_window();
  void setup();
  void deliver_event(const std::string& name, const std::string& payload_json);

  const AppContext& context_;
  GtkApplication* app_;
  Core* core_ = nullptr;
  const commands::Dispatcher* dispatcher_ = nullptr;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  UiQueue queue_;
  bool set_up_ = false;
  bool first_call_seen_ = false;
  bool foreign_navigation_pass_ = false;
  std::int64_t refused_navigations_ = 0;
  bool close_asked_ = false;
  bool close_allowed_ = false;
  std::map<std::string, std::map<std::int64_t, int>> listeners_;  // event name -> listener ids
  std::int64_t next_listener_ = 1;
  // The last press on the view: a drag started by the page must use its position and time.
  struct Press {
    int button = 0;
    double x_root = 0, y_root = 0;
    std::uint32_t time = 0;
  } last_press_;
  struct Reported {
    int width = -1, height = -1;
    bool maximized = false;
  } reported_;
  shell::Updater updater_;
  std::string opener_log_;
#if MARLIX_TEST_AUTOMATION
  std::unique_ptr<TestControl> test_control_;
#endif
};

// Builds the view's web context (data folders, the two schemes, the bridge script) and the view itself.
WebKitWebView* create_page_view(Shell& shell, const std::filesystem::path& data_dir,
                                const std::filesystem::path& cache_dir, WebKitWebContext** context_out);

// Scheme handlers.
void serve_page_request(Shell& shell, WebKitURISchemeRequest* request);
void serve_asset_request(Shell& shell, WebKitURISchemeRequest* request);

// The glue script injected into the page: window.__marlix with invoke, and the entry through which the window's
// events reach the event hub that the page attaches (listen goes to that hub).
extern const char* const kBridgeScript;

}  // namespace marlix::gtk_shell
