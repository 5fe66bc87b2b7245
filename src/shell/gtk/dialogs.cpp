// Native file dialogs on GtkFileChooserNative (the file-chooser portal when one is present). The calling task
// waits on the blocking pool; the dialog itself lives on the GTK thread, whose loop keeps running.
#include <future>
#include <memory>

#include "shell/gtk/shell.hpp"

namespace marlix::gtk_shell {
namespace {

struct DialogJob {
  GtkFileChooserNative* native = nullptr;
  std::shared_ptr<std::promise<DialogAnswer>> done;
  UiQueue* queue = nullptr;
};

// GTK 3 patterns are case-sensitive: "*.[pP][nN][gG]" lets photo.PNG show.
std::string any_case_pattern(const std::string& extension) {
  std::string p = "*.";
  for (const char c : extension) {
    const char lower = g_ascii_tolower(c), upper = g_ascii_toupper(c);
    if (lower == upper) {
      p += c;
    } else {
      p += '[';
      p += lower;
      p += upper;
      p += ']';
    }
  }
  return p;
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* job = static_cast<DialogJob*>(data);
  DialogAnswer answer;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f; f = f->next) {
      char* path = g_file_get_path(G_FILE(f->data));
      if (path) {
        answer.paths.emplace_back(path);
        g_free(path);
      } else {
        answer.non_local = true;
      }
    }
    g_slist_free_full(files, g_object_unref);
  }
  job->done->set_value(std::move(answer));
  // Released after the signal emission that is running on it.
  job->queue->post([job] {
    g_object_unref(job->native);
    delete job;
  });
}

void open_dialog(const DialogRequest& request, std::shared_ptr<std::promise<DialogAnswer>> done, UiQueue& queue) {
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  if (request.mode == DialogRequest::Mode::PickFolder) action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
  if (request.mode == DialogRequest::Mode::SaveFile) action = GTK_FILE_CHOOSER_ACTION_SAVE;
  // No title, no starting folder and no owner window: the platform's defaults.
  GtkFileChooserNative* native = gtk_file_chooser_native_new(nullptr, nullptr, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_select_multiple(chooser, request.mode == DialogRequest::Mode::OpenFiles);
  if (request.mode == DialogRequest::Mode::SaveFile) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!request.proposed_name.empty()) gtk_file_chooser_set_current_name(chooser, request.proposed_name.c_str());
  }
  for (const auto& f : request.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, any_case_pattern(ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
  auto* job = new DialogJob{native, std::move(done), &queue};
  g_signal_connect(native, "response", G_CALLBACK(on_response), job);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

}  // namespace

DialogAnswer Shell::run_dialog(const DialogRequest& request) {
  auto done = std::make_shared<std::promise<DialogAnswer>>();
  auto answer = done->get_future();
  queue_.post([this, request, done] { open_dialog(request, done, queue_); });
  return answer.get();
}

}  // namespace marlix::gtk_shell
