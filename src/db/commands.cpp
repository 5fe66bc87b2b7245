/*
 * Adapts the page's commands to the store functions: each handler passes core.db and its arguments
 * on and turns the outcome into a JSON value or finished JSON text. Listings hand back the store's
 * text as it comes, writes answer through as_null, and a failure keeps the store's own error.
 */
#include "db/commands.hpp"

#include "db/batch_items.hpp"
#include "db/batch_runs.hpp"
#include "db/config_store.hpp"
#include "db/legacy_tasks.hpp"
#include "db/recovery.hpp"

namespace marlix::db::handlers {

namespace {

// A write has no result to show, so success becomes a default-constructed json::Value.
Result<json::Value> as_null(Status st) {
  if (!st) return fail(std::move(st.error()));
  return json::Value();
}

}  // namespace

Result<json::Value> get_config(Core& core, std::string key) {
  // The db:: prefix is needed: ordinary lookup would stop at this handler, which has the same
  // name.
  auto value = db::get_config(core.db, key);
  if (!value) return fail(std::move(value.error()));
  return json::Value(std::move(*value));
}

Result<json::Value> save_config(Core& core, std::string key, std::string value) {
  return as_null(db::save_config(core.db, key, value));
}

Result<json::Written> get_history(Core& core) {
  return history_json(core.db);
}

Result<json::Written> get_batch_runs(Core& core, std::optional<std::int64_t> limit) {
  return batch_runs_json(core.db, limit);
}

Result<json::Value> delete_batch_run(Core& core, std::string id) {
  return as_null(db::delete_batch_run(core.db, id));
}

Result<json::Written> get_batch_items(Core& core, std::string batch_run_id, std::optional<std::int64_t> offset,
                                      std::optional<std::int64_t> limit) {
  // A missing offset becomes 0, the first item, while a missing limit is passed on still absent.
  return batch_items_json(core.db, batch_run_id, ItemRange{offset.value_or(0), limit});
}

Result<json::Value> set_batch_item_review_status(Core& core, std::string item_id, std::string review_status) {
  return as_null(db::set_batch_item_review_status(core.db, item_id, review_status));
}

Result<json::Written> recover_interrupted_batch_items(Core& core) {
  auto items = db::recover_interrupted_batch_items(core.db);
  if (!items) return fail(std::move(items.error()));
  return json::Written{to_json_text(*items)};
}

}  // namespace marlix::db::handlers
