/*
 * Listens on a Unix socket for requests, one JSON object per line, and lets tests inspect and
 * drive the shell's window, page and dialogs. An accepted connection loops through read_next,
 * on_line and handle, which picks the action by the request's "op". Each request gets one reply
 * line, and the next line is read only after that reply is written, so a connection has one
 * operation in flight. The callbacks run on the GTK main loop, which is why they can call GTK and
 * WebKit directly; only the events of "emit" are sent from a runtime worker.
 */
#include "shell/gtk/test_control.hpp"

#include <gio/gunixsocketaddress.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <memory>
#include <nlohmann/json.hpp>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "runtime/runtime.hpp"
#include "shell/gtk/shell.hpp"

namespace marlix::gtk_shell {
namespace {

// State of one client, passed as user data through the asynchronous calls. It owns a reference to
// the socket and to the reader, while control is borrowed. The reader is kept for the whole
// connection because it buffers: a fresh one per line would lose bytes already read past the
// newline.
struct Connection {
  TestControl* control;
  GSocketConnection* socket;
  GDataInputStream* in;
};

void read_next(Connection* c);

// Blocks the main loop until the line is written. A write error is not reported here; the
// connection ends when a later read yields no line.
void write_line(Connection* c, const json::Value& reply) {
  std::string line = json::write(reply) + "\n";
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(c->socket));
  g_output_stream_write_all(out, line.data(), line.size(), nullptr, nullptr, nullptr);
}

json::Value ok_reply(json::Value v) {
  return {{"ok", true}, {"value", std::move(v)}};
}
json::Value error_reply(const std::string& e) {
  return {{"ok", false}, {"error", e}};
}

// Second half of "eval": sends the reply and resumes the reading that handle left off. A script
// body "return 1 + 1" gives the value 2; a script that throws gives an error reply with WebKit's
// message.
void on_eval_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto* c = static_cast<Connection*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) {
    write_line(c, error_reply(error ? error->message : "evaluation failed"));
    g_clear_error(&error);
  } else {
    // Stays null when the script returns undefined or something that has no JSON form, so the
    // client still gets an ok reply.
    json::Value v = nullptr;
    if (!jsc_value_is_undefined(value)) {
      char* text = jsc_value_to_json(value, 0);
      if (text) {
        auto parsed = json::parse_value(text);
        if (parsed) v = std::move(*parsed);
        g_free(text);
      }
    }
    g_object_unref(value);
    write_line(c, ok_reply(std::move(v)));
  }
  read_next(c);
}

json::Value window_state(Shell& shell) {
  GtkWindow* w = shell.window();
  int width = 0, height = 0, x = 0, y = 0;
  gtk_window_get_size(w, &width, &height);
  gtk_window_get_position(w, &x, &y);
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
  // An unrealized window has no GdkWindow yet; the state then reads as no flags and the monitor
  // size as 0 by 0.
  const GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
  GdkRectangle monitor{};
  if (gdk) gdk_monitor_get_geometry(gdk_display_get_monitor_at_window(gdk_display_get_default(), gdk), &monitor);
  const char* uri = webkit_web_view_get_uri(shell.view());
  json::Value v = json::Value::object();
  v["title"] = gtk_window_get_title(w) ? gtk_window_get_title(w) : "";
  v["width"] = width;
  v["height"] = height;
  v["x"] = x;
  v["y"] = y;
  v["monitorWidth"] = monitor.width;
  v["monitorHeight"] = monitor.height;
  v["visible"] = static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w)));
  v["active"] = static_cast<bool>(gtk_window_is_active(w));
  v["iconified"] = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  v["maximized"] = static_cast<bool>(gtk_window_is_maximized(w));
  // Both conditions are needed: a window with a custom title bar widget can still count as
  // decorated.
  v["nativeTitleBar"] = static_cast<bool>(gtk_window_get_decorated(w)) && gtk_window_get_titlebar(w) == nullptr;
  v["role"] = gtk_window_get_role(w) ? gtk_window_get_role(w) : "";
  GList* icons = gtk_window_get_default_icon_list();
  json::Value icon_sizes = json::Value::array();
  for (GList* i = icons; i; i = i->next) icon_sizes.push_back(gdk_pixbuf_get_width(GDK_PIXBUF(i->data)));
  // Frees only the list; the pixbufs in it still belong to GTK.
  g_list_free(icons);
  v["iconSizes"] = icon_sizes;
  v["uri"] = uri ? uri : "";
  v["pid"] = static_cast<std::int64_t>(::getpid());
  v["refusedNavigations"] = shell.refused_navigations();
  return v;
}

// The fallback dialogs GtkFileChooserNative shows when no portal answers: what the window tests can see of them.
std::vector<GtkFileChooser*> open_file_choosers() {
  std::vector<GtkFileChooser*> out;
  GList* all = gtk_window_list_toplevels();
  for (GList* w = all; w; w = w->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) {
      out.push_back(GTK_FILE_CHOOSER(w->data));
    }
  }
  g_list_free(all);
  return out;
}

json::Value describe_chooser(GtkFileChooser* chooser) {
  // Indexed by the GtkFileChooserAction value, so the order must follow that enum: open 0, save 1,
  // select folder 2, create folder 3.
  static constexpr const char* kActions[] = {"open", "save", "select-folder", "create-folder"};
  json::Value filters = json::Value::array();
  GSList* list = gtk_file_chooser_list_filters(chooser);
  for (GSList* f = list; f; f = f->next) {
    auto* filter = GTK_FILE_FILTER(f->data);
    // Probes the filter with sample names instead of reading its rules, which GTK does not expose.
    // A filter with the single pattern "*.png" would list a.png but not e.png.txt; the upper-case
    // samples show whether case matters.
    json::Value passes = json::Value::array();
    for (const char* name :
         {"photo.JPG", "a.png", "b.WebP", "c.jpeg", "d.gif", "e.png.txt", "t.jsonl", "T.JSONL", "v.mp4", "V.MP4"}) {
      GtkFileFilterInfo info{};
      // Tells the filter which fields are filled in. A rule that needs another one, such as the
      // MIME type, does not match.
      info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
      info.display_name = name;
      if (gtk_file_filter_filter(filter, &info)) passes.push_back(name);
    }
    filters.push_back(
        {{"name", gtk_file_filter_get_name(filter) ? gtk_file_filter_get_name(filter) : ""}, {"admits", passes}});
  }
  g_slist_free(list);
  const char* title = gtk_window_get_title(GTK_WINDOW(chooser));
  const bool save = gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE;
  // The typed name is asked for in save mode only, since an open or folder chooser has no name
  // field; the others report an empty one.
  gchar* current = save ? gtk_file_chooser_get_current_name(chooser) : nullptr;
  const std::string current_name = current ? current : "";
  g_free(current);
  return {{"action", kActions[gtk_file_chooser_get_action(chooser)]},
          {"currentName", current_name},
          {"overwriteConfirmation", static_cast<bool>(gtk_file_chooser_get_do_overwrite_confirmation(chooser))},
          {"multiple", static_cast<bool>(gtk_file_chooser_get_select_multiple(chooser))},
          {"title", title ? title : ""},
          {"modalTo", gtk_window_get_transient_for(GTK_WINDOW(chooser)) ? "window" : ""},
          {"filters", filters}};
}

// {"paths":[…]} chooses them in the open dialog, anything else cancels it.
void answer_dialog(Connection* c, const json::Value& request) {
  const auto choosers = open_file_choosers();
  if (choosers.empty()) {
    write_line(c, error_reply("no dialog is open"));
  } else {
    // With several choosers open, only the first in GTK's toplevel list is answered.
    GtkFileChooser* chooser = choosers.front();
    int response = GTK_RESPONSE_CANCEL;
    if (request.contains("paths")) {
      for (const auto& p : request["paths"]) {
        const std::string path = p.get<std::string>();
        // A folder chooser is moved into the folder rather than given a selection, so with several
        // paths the last one counts.
        if (gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER) {
          gtk_file_chooser_set_current_folder(chooser, path.c_str());
        } else {
          gtk_file_chooser_select_filename(chooser, path.c_str());
        }
      }
      response = GTK_RESPONSE_ACCEPT;
    }
    // The chooser loads the folder it was pointed at asynchronously; answer once it has.
    struct Pending {
      GtkDialog* dialog;
      int response;
    };
    // The wait is a fixed 500 ms when accepting; a cancel goes out on a coming turn of the main
    // loop. The extra reference keeps the dialog object alive until the timer fires, and the
    // unique_ptr frees the Pending record. The ok reply is sent before that, so it means the
    // answer is scheduled, not that the dialog has closed.
    g_timeout_add(
        response == GTK_RESPONSE_ACCEPT ? 500 : 0,
        [](gpointer data) -> gboolean {
          std::unique_ptr<Pending> p(static_cast<Pending*>(data));
          gtk_dialog_response(p->dialog, p->response);
          g_object_unref(p->dialog);
          return G_SOURCE_REMOVE;
        },
        new Pending{GTK_DIALOG(g_object_ref(chooser)), response});
    write_line(c, ok_reply(nullptr));
  }
}

void take_screenshot(Connection* c, Shell& shell, const json::Value& request) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(shell.window()));
  GdkPixbuf* shot =
      gdk ? gdk_pixbuf_get_from_window(gdk, 0, 0, gdk_window_get_width(gdk), gdk_window_get_height(gdk)) : nullptr;
  const std::string path = request.value("path", "");
  // Without a GdkWindow there is no image, the save is skipped and the client gets the error
  // reply.
  const bool saved = shot && gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr);
  if (shot) g_object_unref(shot);
  write_line(c, saved ? ok_reply(path) : error_reply("screenshot failed"));
}

// Malformed input and unknown ops get an error reply and leave the connection open. For "resize",
// "load", "close" and "iconify", ok means the request was passed on; a client that needs the
// effect has to poll "window" for it.
void handle(Connection* c, const std::string& line) {
  Shell& shell = c->control->shell();
  auto request = json::parse_value(line);
  if (!request || !request->is_object()) {
    write_line(c, error_reply("bad request"));
    return read_next(c);
  }
  const std::string op = request->value("op", "");
  if (op == "eval") {
    const std::string body = request->value("js", "");
    webkit_web_view_call_async_javascript_function(shell.view(), body.c_str(), static_cast<gssize>(body.size()),
                                                   nullptr, nullptr, nullptr, nullptr, on_eval_done, c);
    // Must not fall through to read_next: on_eval_done does that. A second read on the same stream
    // would fail as pending, and on_line would then free the connection while the first is still
    // using it.
    return;  // answered when the page has answered
  }
  if (op == "window") {
    write_line(c, ok_reply(window_state(shell)));
  } else if (op == "resize") {
    gtk_window_resize(shell.window(), request->value("width", 0), request->value("height", 0));
    write_line(c, ok_reply(nullptr));
  } else if (op == "load") {
    // {"uri":…, "foreign":true} lets this one navigation past the policy.
    if (request->value("foreign", false)) shell.allow_one_foreign_navigation();
    webkit_web_view_load_uri(shell.view(), request->value("uri", "").c_str());
    write_line(c, ok_reply(nullptr));
  } else if (op == "close") {
    // As the desktop's close button does: the window's delete event, which asks the page before it goes.
    gtk_window_close(shell.window());
    write_line(c, ok_reply(nullptr));
  } else if (op == "iconify") {
    gtk_window_iconify(shell.window());
    write_line(c, ok_reply(nullptr));
  } else if (op == "emit") {
    // From one runtime worker, one after the other, as a core task sends its events.
    std::string name = request->value("event", "");
    // Serialized here because the request is gone by the time the worker runs. If "payloads" is
    // missing, the lookup yields null, the loop runs zero times and no event is sent.
    std::vector<std::string> payloads;
    for (const auto& p : (*request)["payloads"]) payloads.push_back(json::write(p));
    // A single task sends the whole list, so payloads [1, 2] are emitted in that order. The name
    // and payloads are copied into it, but the shell is captured by reference and must outlive the
    // task.
    boost::asio::post(shell.core().runtime.executor(), [&shell, name, payloads] {
      for (const auto& p : payloads) shell.emit_event(name, p);
    });
    write_line(c, ok_reply(nullptr));
  } else if (op == "dialogs") {
    json::Value list = json::Value::array();
    for (GtkFileChooser* chooser : open_file_choosers()) list.push_back(describe_chooser(chooser));
    write_line(c, ok_reply(list));
  } else if (op == "answer_dialog") {
    answer_dialog(c, *request);
  } else if (op == "screenshot") {
    take_screenshot(c, shell, *request);
  } else {
    write_line(c, error_reply("unknown op " + op));
  }
  read_next(c);
}

void on_line(GObject* source, GAsyncResult* result, gpointer data) {
  auto* c = static_cast<Connection*>(data);
  gsize length = 0;
  char* line = g_data_input_stream_read_line_finish_utf8(G_DATA_INPUT_STREAM(source), result, &length, nullptr);
  // No line means end of stream, a read error or invalid UTF-8. This is the one place where a
  // connection is released; nothing else holds it then, as no other operation is pending.
  if (!line) {
    g_object_unref(c->in);
    g_object_unref(c->socket);
    delete c;
    return;
  }
  std::string text(line, length);
  g_free(line);
  handle(c, text);
}

void read_next(Connection* c) {
  g_data_input_stream_read_line_async(c->in, G_PRIORITY_DEFAULT, nullptr, on_line, c);
}

}  // namespace

// Removes a leftover socket file first, because binding to an existing path fails. If listening
// still fails, only a warning is logged and the program runs on without test control.
TestControl::TestControl(Shell& shell, std::string path) : shell_(shell), path_(std::move(path)) {
  ::unlink(path_.c_str());
  GSocketAddress* address = g_unix_socket_address_new(path_.c_str());
  service_ = g_socket_service_new();
  GError* error = nullptr;
  if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service_), address, G_SOCKET_TYPE_STREAM,
                                     G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &error)) {
    g_warning("test control socket %s: %s", path_.c_str(), error ? error->message : "?");
    g_clear_error(&error);
  }
  g_object_unref(address);
  g_signal_connect(service_, "incoming", G_CALLBACK(&TestControl::on_incoming), this);
  g_socket_service_start(service_);
}

TestControl::~TestControl() {
  g_socket_service_stop(service_);
  g_object_unref(service_);
  ::unlink(path_.c_str());
}

// The signal only lends the socket, so a reference is taken to keep the connection open after the
// handler returns; on_line drops it. TRUE marks the connection as handled.
gboolean TestControl::on_incoming(GSocketService*, GSocketConnection* socket, GObject*, gpointer self) {
  auto* c = new Connection{static_cast<TestControl*>(self), G_SOCKET_CONNECTION(g_object_ref(socket)), nullptr};
  c->in = g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(socket)));
  read_next(c);
  return TRUE;
}

}  // namespace marlix::gtk_shell
