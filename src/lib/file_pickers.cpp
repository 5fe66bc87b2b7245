/*
 * Runs the host's native dialogs for folders and images and counts the images in a folder. Each
 * picker builds a request, awaits the shared dialog step and turns the answer into JSON. That step
 * runs the dialog on the blocking pool and drops unusable paths, so the pickers see only paths
 * that passed the check.
 */
#include "lib/file_pickers.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "runtime/runtime.hpp"
#include "support/files.hpp"
#include "support/os_error.hpp"
#include "support/page_paths.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"

namespace marlix::lib {

namespace asio = boost::asio;

// Only the extension counts, never the content: "a.JPG" is an image, and a name without an
// extension is not.
bool has_image_extension(std::string_view file_name) {
  const auto ext = paths::extension_of_name(file_name);
  if (!ext) return false;
  const std::string lower = text::ascii_lower(*ext);
  return lower == "jpg" || lower == "png" || lower == "jpeg" || lower == "webp";
}

// The path checks come before stat, so a refused path never reaches the file system. Only the
// folder's direct entries are counted, without descending into subfolders.
Result<json::Value> count_images(Core&, std::string dir) {
  struct stat st {};
  if (dir.empty() || !page_paths::for_reading(dir) || ::stat(dir.c_str(), &st) != 0) return fail("目录不存在: " + dir);
  auto entries = files::list_dir(dir);
  if (!entries) return fail("读取目录失败: " + entries.error());
  std::int64_t count = 0;
  for (const auto& entry : *entries) {
    std::error_code ec;
    if (!entry.is_regular_file(ec) || ec) continue;  // follows links; a dangling link is not a file
    if (has_image_extension(paths::path_to_text(entry.path().filename()))) ++count;
  }
  return json::Value(count);
}

DialogFilter image_filter() {
  return DialogFilter{"Images", {"png", "jpg", "jpeg", "webp"}};
}

// The request moves into the task, but the core is held by reference and must outlive the dialog.
asio::awaitable<DialogAnswer> show_dialog(Core& core, DialogRequest request) {
  auto show = [&core, request = std::move(request)] { return core.host.run_dialog(request); };
  DialogAnswer answer = co_await runtime::blocking(core.runtime, std::move(show));
  // A dialog answers whole local paths; one cut short by a NUL or relative to the host's working folder names
  // nothing the user chose, and counts as a choice without a local path.
  const std::size_t chosen = answer.paths.size();
  // The count is taken before the erasure; afterwards a cancelled dialog and one whose paths were
  // all dropped would look alike. If one of three paths is dropped, the other two are still
  // returned.
  std::erase_if(answer.paths, [](const std::filesystem::path& p) { return !page_paths::for_writing(p.native()); });
  if (chosen > 0 && answer.paths.empty()) answer.non_local = true;
  co_return answer;
}

namespace {

// A cancelled dialog and a choice without a local path both become null.
json::Value first_path_or_null(const DialogAnswer& answer) {
  if (answer.non_local || answer.paths.empty()) return json::Value(nullptr);
  return json::Value(paths::path_to_text(answer.paths.front()));
}

}  // namespace

asio::awaitable<Result<json::Value>> select_directory(Core& core) {
  DialogRequest request;
  request.mode = DialogRequest::Mode::PickFolder;
  const DialogAnswer answer = co_await show_dialog(core, std::move(request));
  co_return first_path_or_null(answer);
}

asio::awaitable<Result<json::Value>> select_image_file(Core& core) {
  DialogRequest request;
  request.mode = DialogRequest::Mode::OpenFile;
  request.filters.push_back(image_filter());
  const DialogAnswer answer = co_await show_dialog(core, std::move(request));
  co_return first_path_or_null(answer);
}

asio::awaitable<Result<json::Value>> select_image_files(Core& core) {
  DialogRequest request;
  request.mode = DialogRequest::Mode::OpenFiles;
  request.filters.push_back(image_filter());
  const DialogAnswer answer = co_await show_dialog(core, std::move(request));
  json::Value list = json::Value::array();
  // A non-local answer gives the same empty array as a cancel.
  if (!answer.non_local) {
    for (const auto& p : answer.paths) list.push_back(paths::path_to_text(p));
  }
  co_return list;
}

}  // namespace marlix::lib
