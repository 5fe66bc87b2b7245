// The system opener: web, mail and telephone links and local files through the desktop's default handlers, and
// "show in folder" through the file manager's D-Bus interface. Test builds may write the calls to a file instead.
#include <fstream>

#include "shell/gtk/shell.hpp"

namespace marlix::gtk_shell {
namespace {

Status launch_uri(const std::string& uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return ok();
  std::string text = error ? error->message : "no handler";
  g_clear_error(&error);
  return fail("无法打开 " + uri + ": " + text);
}

std::string file_uri(const std::string& path) {
  char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

void on_show_items_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::string> folder(static_cast<std::string*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply) {
    g_variant_unref(reply);
    return;
  }
  g_clear_error(&error);
  // No file manager answers on the bus: open the folder instead.
  (void)launch_uri(file_uri(*folder));
}

}  // namespace

Status Shell::open_url(const std::string& url) {
  if (!opener_log_.empty()) {
    std::ofstream(opener_log_, std::ios::app) << "open_url\t" << url << "\n";
    return ok();
  }
  return launch_uri(url);
}

Status Shell::open_path(const std::string& path) {
  if (!opener_log_.empty()) {
    std::ofstream(opener_log_, std::ios::app) << "open_path\t" << path << "\n";
    return ok();
  }
  return launch_uri(file_uri(path));
}

Status Shell::reveal_item_in_dir(const std::string& path) {
  if (path.empty() || path.front() != '/' || !g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) {
    return fail("路径不存在: " + path);
  }
  if (!opener_log_.empty()) {
    std::ofstream(opener_log_, std::ios::app) << "reveal_item_in_dir\t" << path << "\n";
    return ok();
  }
  const std::string folder = std::filesystem::path(path).parent_path().string();
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return launch_uri(file_uri(folder));
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", file_uri(path).c_str());
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_show_items_done, new std::string(folder));
  g_object_unref(bus);
  return ok();
}

}  // namespace marlix::gtk_shell
