#include "canvas/commands.hpp"

#include <boost/asio/post.hpp>

#include "canvas/exports.hpp"
#include "canvas/ids.hpp"
#include "canvas/layout.hpp"
#include "canvas/store.hpp"
#include "canvas/validation.hpp"
#include "runtime/runtime.hpp"

namespace marlix::canvas::handlers {
namespace {

Result<json::Written> canvas_save_doc_now(Core& core, std::string json) {
  auto dir = canvas_data_dir(core.settings.dirs);
  if (!dir) return fail(dir.error());
  // Taken once, so a new document gets the same text in created_at and updated_at.
  const std::string now = canvas_timestamp_now();
  auto saved = save_canvas_document(core.canvas_locks, *dir, std::move(json), now);
  if (!saved) return fail(saved.error());
  // The saved document as the JSON writer writes it, from the records' texts the save holds.
  return json::Written{compact_text(**saved)};
}

Result<json::Value> canvas_load_doc_now(Core& core, std::string id) {
  auto dir = canvas_data_dir(core.settings.dirs);
  if (!dir) return fail(dir.error());
  auto text = read_canvas_doc_text(*dir, id);
  if (!text) return fail(text.error());
  // The page saves a document shortly after it loaded it; what that first save would read and take apart is done
  // now, beside the reply, instead of in the save. The job keeps the canvas's slot, not the core.
  boost::asio::post(core.runtime.blocking_pool(), [slot = core.canvas_locks.slot(id), dir = std::move(*dir), id] {
    prepare_canvas_save(*slot, dir, id);
  });
  return json::Value(std::move(*text));
}

Result<json::Value> canvas_list_docs_now(Core& core) {
  auto dir = canvas_data_dir(core.settings.dirs);
  if (!dir) return fail(dir.error());
  auto list = list_canvas_docs(*dir);
  if (!list) return fail(list.error());
  json::Value out = json::Value::array();
  for (const auto& s : *list)
    out.push_back(json::Value{{"id", s.id}, {"title", s.title}, {"updated_at", s.updated_at}});
  return out;
}

Result<json::Value> canvas_delete_doc_now(Core& core, std::string id) {
  auto dir = canvas_data_dir(core.settings.dirs);
  if (!dir) return fail(dir.error());
  if (auto st = delete_canvas_doc(core.canvas_locks, *dir, id); !st) return fail(st.error());
  return json::Value();
}

Result<json::Value> canvas_list_versions_now(Core& core, std::string id) {
  auto dir = canvas_data_dir(core.settings.dirs);
  if (!dir) return fail(dir.error());
  auto list = read_canvas_history(*dir, id);
  if (!list) return fail(list.error());
  json::Value out = json::Value::array();
  for (const auto& doc : *list) out.push_back(canvas_document_to_value(doc));
  return out;
}

Result<json::Value> canvas_save_mask_now(Core& core, std::string canvas_id, std::string data_url) {
  if (auto st = check_canvas_id(canvas_id); !st) return fail(st.error());
  auto bytes = decode_mask_data_url(data_url);
  if (!bytes) return fail(bytes.error());
  auto dir = canvas_data_dir(core.settings.dirs);
  if (!dir) return fail(dir.error());
  auto path = save_canvas_mask(*dir, canvas_id, *bytes, std::chrono::system_clock::now());
  if (!path) return fail(path.error());
  return json::Value(std::move(*path));
}

Result<json::Value> canvas_export_doc_now(Core& core, std::string id, std::string dir) {
  auto data = canvas_data_dir(core.settings.dirs);
  if (!data) return fail(data.error());
  auto path = export_canvas_doc(*data, id, dir);
  if (!path) return fail(path.error());
  return json::Value(std::move(*path));
}

Result<json::Value> canvas_export_results_now(Core& core, const std::string& canvas_id, const std::string& dir) {
  auto data = canvas_data_dir(core.settings.dirs);
  if (!data) return fail(data.error());
  auto text = read_canvas_doc_text(*data, canvas_id);
  if (!text) return fail(text.error());
  auto doc = parse_canvas_document(*text);
  if (!doc) return fail(doc.error());
  auto paths = export_canvas_results(*doc, dir);
  if (!paths) return fail(paths.error());
  json::Value out = json::Value::array();
  for (auto& p : *paths) out.push_back(std::move(p));
  return out;
}

}  // namespace

// Two saves of one canvas are whole against each other (the canvas's lock) and land in the order they take it; the
// page sends its saves one at a time, each after the previous one answered, so its last save is always the one
// stored.
TextAnswer canvas_save_doc(Core& core, std::string json) {
  auto work = [&core, &json] { return canvas_save_doc_now(core, std::move(json)); };
  co_return co_await runtime::blocking(core.runtime, std::move(work));
}

Answer canvas_load_doc(Core& core, std::string id) {
  auto work = [&core, &id] { return canvas_load_doc_now(core, std::move(id)); };
  co_return co_await runtime::blocking(core.runtime, std::move(work));
}

Answer canvas_list_docs(Core& core) {
  auto work = [&core] { return canvas_list_docs_now(core); };
  co_return co_await runtime::blocking(core.runtime, std::move(work));
}

Answer canvas_delete_doc(Core& core, std::string id) {
  auto work = [&core, &id] { return canvas_delete_doc_now(core, std::move(id)); };
  co_return co_await runtime::blocking(core.runtime, std::move(work));
}

Answer canvas_list_versions(Core& core, std::string id) {
  auto work = [&core, &id] { return canvas_list_versions_now(core, std::move(id)); };
  co_return co_await runtime::blocking(core.runtime, std::move(work));
}

Answer canvas_save_mask(Core& core, std::string canvas_id, std::string data_url) {
  auto work = [&core, &canvas_id, &data_url] {
    return canvas_save_mask_now(core, std::move(canvas_id), std::move(data_url));
  };
  co_return co_await runtime::blocking(core.runtime, std::move(work));
}

Answer canvas_export_doc(Core& core, std::string id, std::string dir) {
  auto work = [&core, &id, &dir] { return canvas_export_doc_now(core, std::move(id), std::move(dir)); };
  co_return co_await runtime::blocking(core.runtime, std::move(work));
}

Answer canvas_export_results(Core& core, std::string canvas_id, std::string dir) {
  auto work = [&core, &canvas_id, &dir] { return canvas_export_results_now(core, canvas_id, dir); };
  co_return co_await runtime::blocking(core.runtime, std::move(work));
}

}  // namespace marlix::canvas::handlers
