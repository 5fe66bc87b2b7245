/*
 * Runs the main window and carries traffic between the page and the core. Activation creates the
 * window and starts loading the page, then sets up the core and shows the window; later
 * activations only bring it forward. Page messages are checked, parsed and routed to the
 * dispatcher, and their answers return through the UI queue, as do events for the page. Closing
 * takes two rounds: the first is held while the page finishes its work, the second goes through.
 * The core and dispatcher must be attached before the first activation.
 */
#include "shell/gtk/shell.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "lib/setup.hpp"
#include "shell/common/permissions.hpp"
#if MARLIX_TEST_AUTOMATION
#include "shell/gtk/test_control.hpp"
#endif

namespace marlix::gtk_shell {
namespace {

using commands::Answer;

// _exit runs no static destructors and flushes no stdio buffers, so both streams are flushed by
// hand first.
[[noreturn]] void leave(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

// FALSE lets the press travel on to the web view; here it is only noted for a later window drag.
gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
  static_cast<Shell*>(self)->note_button_press(event);
  return FALSE;
}

gboolean on_configure(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<Shell*>(self)->notify_resized();
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self) {
  static_cast<Shell*>(self)->notify_resized();
  return FALSE;
}

// The longest the window waits for the page before it closes anyway: a stuck page never keeps it open.
constexpr guint kCloseWaitMs = 4000;

// TRUE stops GTK's default handling of the event, which would destroy the window.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  return static_cast<Shell*>(self)->hold_close_for_page() ? TRUE : FALSE;
}

// The outcome does not matter: a script that threw closes the window just like one that finished.
// The finish call is still needed to collect the value or error, which is then released.
void on_page_ready_to_close(GObject* source, GAsyncResult* result, gpointer self) {
  GError* error = nullptr;
  if (JSCValue* value =
          webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error)) {
    g_object_unref(value);
  }
  g_clear_error(&error);
  static_cast<Shell*>(self)->close_after_page();
}

gboolean on_close_wait_over(gpointer self) {
  static_cast<Shell*>(self)->close_after_page();
  return G_SOURCE_REMOVE;
}

}  // namespace

Shell::Shell(const AppContext& context, GtkApplication* app) : context_(context), app_(app), updater_(context.updater) {
#if MARLIX_TEST_AUTOMATION
  // A non-empty log path makes the opener write its calls there instead of launching anything.
  if (const char* log = std::getenv("MARLIX_TEST_OPENER_LOG"); log && *log) opener_log_ = log;
#endif
}

Shell::~Shell() = default;

// Keeps only the addresses, so both objects must outlive their use by the shell. Window creation
// reads core_ without a null check.
void Shell::attach(Core& core, const commands::Dispatcher& dispatcher) {
  core_ = &core;
  dispatcher_ = &dispatcher;
}

void Shell::bench_mark(const char* what) const {
  // The start-up benchmark reads these lines; test builds only.
  if (context_.automation && g_getenv("MARLIX_BENCH_STARTUP")) {
    // g_get_real_time counts microseconds, so the division gives milliseconds since the epoch.
    std::printf("marlix: %s at %lld\n", what, static_cast<long long>(g_get_real_time() / 1000));
    std::fflush(stdout);
  }
}

// The signal comes once at start and again when a later launch hands over; set_up_ keeps the
// second from building another window.
void Shell::on_activate() {
  if (set_up_) return focus_main_window();
  bench_mark("activate");
  set_up_ = true;
  create_main_window();
  // Follows the window creation because it shows window_. The page load has already been started
  // by then.
  setup();
}

void Shell::create_main_window() {
  const WindowConfig& w = context_.window;
  // The page is dark; so is the frame GTK draws around it.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  GList* icons = nullptr;
  for (const char* name : {"/icons/32x32.png", "/icons/128x128.png", "/icons/128x128@2x.png"}) {
    // An icon that cannot be loaded is left out, and the others are still used.
    if (GdkPixbuf* icon = gdk_pixbuf_new_from_resource(name, nullptr)) icons = g_list_append(icons, icon);
  }
  gtk_window_set_default_icon_list(icons);
  // GTK holds its own references to the icons, so the list and the references taken here are
  // released.
  g_list_free_full(icons, g_object_unref);
  // The window belongs to the application, which keeps running while it has a window and ends its
  // run after the last one is gone.
  window_ = GTK_WINDOW(gtk_application_window_new(app_));
  gtk_widget_set_name(GTK_WIDGET(window_), w.label.c_str());
  gtk_window_set_role(window_, w.label.c_str());
  gtk_window_set_title(window_, w.title.c_str());
  // No native title bar: the page draws its own. An empty title-bar widget keeps GTK's resize edges and shadow,
  // which an undecorated window loses on many window managers.
  GtkWidget* bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_set_size_request(bar, -1, 0);
  gtk_window_set_titlebar(window_, bar);  // never shown: nothing of it takes room
  gtk_window_set_default_size(window_, w.width, w.height);
  gtk_window_set_position(window_, GTK_WIN_POS_CENTER);

  const std::filesystem::path data = core_->settings.dirs.data.value_or(".");
  // The cache falls back to a folder inside data. With neither directory set, the web view gets
  // "./webkit" and "./cache/webkit".
  const std::filesystem::path cache = core_->settings.dirs.cache.value_or(data / "cache");
  view_ = create_page_view(*this, data / "webkit", cache / "webkit", &web_context_);
  // The minimum inner size is the view's: geometry hints would count the client-side frame in.
  gtk_widget_set_size_request(GTK_WIDGET(view_), w.min_width, w.min_height);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button_press), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);

  const std::string start = (context_.dev_origin.empty() ? std::string(shell::kPageOrigin) : context_.dev_origin) + "/";
  webkit_web_view_load_uri(view_, start.c_str());
}

void Shell::setup() {
  // A failed set-up ends the process before the window was ever shown.
  if (auto st = lib::setup_core(*core_); !st) {
    std::fprintf(stderr, "Failed to init DB: %s\n", st.error().c_str());
    leave(1);
  }
  // The window as configured: title, size, centred, shown and focused.
  const WindowConfig& w = context_.window;
  gtk_window_set_title(window_, w.title.c_str());
  gtk_window_resize(window_, w.width, w.height);
  gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_present(window_);
  bench_mark("window shown");

#if MARLIX_TEST_AUTOMATION
  if (const char* path = std::getenv("MARLIX_TEST_CONTROL"); path && *path) {
    test_control_ = std::make_unique<TestControl>(*this, path);
  }
#endif
}

void Shell::focus_main_window() {
  // The listener for later launches starts before the main loop runs, so a request to come forward
  // can precede the window.
  if (!window_) return;
  gtk_window_deiconify(window_);
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_present(window_);
}

// Looks at the address the view has now, not the one it was started with, so the answer changes
// when the view is navigated. Before any address is known it is false.
bool Shell::view_shows_page() const {
  if (!view_) return false;
  const char* uri = webkit_web_view_get_uri(view_);
  return uri && shell::is_page_origin(uri, context_.dev_origin);
}

// The work is posted so that listeners_ and the web view are used on the GTK thread. The name is
// copied because the caller's view may be gone by the time the task runs.
void Shell::emit_event(std::string_view name, std::string payload_json) {
  queue_.post([this, name = std::string(name), payload = std::move(payload_json)] { deliver_event(name, payload); });
}

// Events are not stored: one without a listener, or raised while another page is shown, is
// dropped.
void Shell::deliver_event(const std::string& name, const std::string& payload_json) {
  const auto it = listeners_.find(name);
  if (it == listeners_.end() || it->second.empty() || !view_shows_page()) return;
  // The payload is quoted a second time, so the script receives JSON text as a string:
  // {"width":900} arrives as "{\"width\":900}". The leading test makes the script do nothing while
  // the bridge object does not exist.
  const std::string js =
      "window.__marlix&&window.__marlix._emit(" + json::quote(name) + "," + json::quote(payload_json) + ")";
  webkit_web_view_evaluate_javascript(view_, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

// Ids come from one counter shared by all event names, so no two listeners get the same one. The
// stored 1 carries no meaning; the presence of the key is what counts.
std::int64_t Shell::listen(const std::string& event) {
  const std::int64_t id = next_listener_++;
  listeners_[event][id] = 1;
  return id;
}

// An unknown event or id is ignored. An event's entry goes with its last listener.
void Shell::unlisten(const std::string& event, std::int64_t id) {
  const auto it = listeners_.find(event);
  if (it == listeners_.end()) return;
  it->second.erase(id);
  if (it->second.empty()) listeners_.erase(it);
}

// Each early return has already answered with an error. A valid message is answered later, from
// the callback given to route_page_call.
void Shell::handle_page_message(JSCValue* message, WebKitScriptMessageReply* reply) {
  // Only the embedded page may call anything; the bridge script is injected there alone, and this check covers
  // a view that was led elsewhere all the same.
  if (!view_shows_page()) {
    webkit_script_message_reply_return_error_message(reply, "Calls are accepted from the page's own origin only");
    return;
  }
  if (!jsc_value_is_string(message)) {
    webkit_script_message_reply_return_error_message(reply, "invalid message: expected JSON text");
    return;
  }
  char* raw = jsc_value_to_string(message);
  auto parsed = json::parse_value(raw ? raw : "");
  g_free(raw);
  // The order matters: only a parsed object may be asked for "cmd", and its type is tested before
  // get reads it as a string.
  if (!parsed || !parsed->is_object() || !parsed->contains("cmd") || !(*parsed)["cmd"].is_string()) {
    const std::string why = parsed ? std::string("expected {\"cmd\":…,\"args\":…}") : parsed.error();
    webkit_script_message_reply_return_error_message(reply, ("invalid message: " + why).c_str());
    return;
  }
  std::string name = (*parsed)["cmd"].get<std::string>();
  if (!first_call_seen_) {
    first_call_seen_ = true;
    bench_mark("first page command");
  }
  // A call without "args" is treated as one with an empty object.
  json::Value args = parsed->contains("args") ? (*parsed)["args"] : json::Value::object();

  // The answer may come after this handler has returned, so the reply and the script context are
  // each held by an extra reference. The queued task below drops both, which relies on the
  // callback being called exactly once.
  webkit_script_message_reply_ref(reply);
  JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
  shell::route_page_call(*core_, *dispatcher_, *this, std::move(name), commands::Payload::of(std::move(args)),
                         [this, reply, js](Answer a) {
                           // Whichever thread delivers the answer, the script value is built and
                           // the reply sent on the GTK thread.
                           queue_.post([reply, js, a = std::move(a)] {
                             if (a.ok) {
                               JSCValue* value = jsc_value_new_string(js, a.text.c_str());
                               webkit_script_message_reply_return_value(reply, value);
                               g_object_unref(value);
                             } else {
                               webkit_script_message_reply_return_error_message(reply, a.text.c_str());
                             }
                             webkit_script_message_reply_unref(reply);
                             g_object_unref(js);
                           });
                         });
}

void Shell::note_button_press(const GdkEventButton* event) {
  // GTK reports a double click as an additional event of another type, after the ordinary presses;
  // only ordinary presses are kept.
  if (event->type != GDK_BUTTON_PRESS) return;
  last_press_ = Press{static_cast<int>(event->button), event->x_root, event->y_root, event->time};
}

void Shell::notify_resized() {
  if (!window_) return;
  int width = 0, height = 0;
  gtk_window_get_size(window_, &width, &height);
  // Width, height and state are compared together, since maximizing may be reported apart from the
  // size change. Dragging a 1100 by 750 window around thus sends the page nothing.
  const bool maximized = gtk_window_is_maximized(window_);
  // Moves raise configure events too; the page only cares about size and state.
  if (width == reported_.width && height == reported_.height && maximized == reported_.maximized) return;
  reported_ = {width, height, maximized};
  json::Value payload = json::Value::object();
  payload["width"] = width;
  payload["height"] = height;
  payload["maximized"] = maximized;
  emit_event(shell::kWindowResizedEvent, json::write(payload));
}

// True means the close must wait. The first request asks the page and starts the timer, and
// further requests meanwhile are held without asking again. Once close_allowed_ is set, or if
// there is no view, the close goes through.
bool Shell::hold_close_for_page() {
  if (close_allowed_ || !view_) return false;
  if (close_asked_) return true;  // already waiting for the page
  close_asked_ = true;
  static constexpr std::string_view kAsk =
      "if (typeof window.__marlixBeforeClose === 'function') await window.__marlixBeforeClose(); return true;";
  // The hook is awaited, so the completion callback runs only after its promise has settled. A
  // page without the hook returns true at once.
  webkit_web_view_call_async_javascript_function(view_, kAsk.data(), static_cast<gssize>(kAsk.size()), nullptr, nullptr,
                                                 nullptr, nullptr, on_page_ready_to_close, this);
  // The timer is not cancelled when the page answers first. If the page is ready after 1 second,
  // the timer still fires at 4 seconds and finds close_allowed_ already set.
  g_timeout_add(kCloseWaitMs, on_close_wait_over, this);
  return true;
}

void Shell::close_after_page() {
  if (close_allowed_) return;
  // Must be set before the close call: that raises delete-event again, and hold_close_for_page
  // would otherwise hold it once more.
  close_allowed_ = true;
  gtk_window_close(window_);
}

Result<json::Value> Shell::window_action(shell::WindowAction action) {
  using shell::WindowAction;
  switch (action) {
    case WindowAction::Minimize: gtk_window_iconify(window_); return json::Value(nullptr);
    case WindowAction::ToggleMaximize:
      if (gtk_window_is_maximized(window_)) {
        gtk_window_unmaximize(window_);
      } else {
        gtk_window_maximize(window_);
      }
      return json::Value(nullptr);
    case WindowAction::Close:
      // After the reply has gone out: closing the only window ends the program.
      queue_.post([this] { gtk_window_close(window_); });
      return json::Value(nullptr);
    case WindowAction::StartDragging:
      // GTK numbers mouse buttons from 1, so 0 stands for no recorded press.
      if (last_press_.button == 0) return fail("no mouse press to start dragging from");
      // The window manager takes over the pointer from here and needs the button, screen position
      // and time of the press that began the drag.
      gtk_window_begin_move_drag(window_, last_press_.button, static_cast<int>(last_press_.x_root),
                                 static_cast<int>(last_press_.y_root), last_press_.time);
      return json::Value(nullptr);
    case WindowAction::IsMaximized: return json::Value(static_cast<bool>(gtk_window_is_maximized(window_)));
  }
  // Reached only by a value outside the listed actions, as each case above returns.
  return fail("unknown window action");
}

}  // namespace marlix::gtk_shell
