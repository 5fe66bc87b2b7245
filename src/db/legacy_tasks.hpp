#pragma once
// The legacy task log: one `tasks` row per batch item, written "queued" when the item starts and given its end
// status when it ends. Rows are never deleted, not even with their run.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "db/statement_cache.hpp"
#include "db/store.hpp"
#include "json/object_writer.hpp"
#include "support/result.hpp"

namespace marlix::db {

struct LegacyTask {
  std::string id;
  std::string original_image;
  std::string prompt;
  std::string parameters;
  std::string status;
  std::string remote_url;
  std::string local_path;
  std::string created_at;
};

// Writes the row "queued" with empty address and path; a row of the same id is replaced whole.
Status insert_task(const Store& store, std::string_view id, std::string_view original_image, std::string_view prompt,
                   std::string_view parameters);
Status insert_task(StatementCache& db, std::string_view id, std::string_view original_image, std::string_view prompt,
                   std::string_view parameters);

// An unknown id changes nothing and succeeds.
Status update_task_status(const Store& store, std::string_view id, std::string_view status, std::string_view remote_url,
                          std::string_view local_path);
Status update_task_status(StatementCache& db, std::string_view id, std::string_view status, std::string_view remote_url,
                          std::string_view local_path);

// The 100 newest rows, each handed to `each` as it is stepped. A row with a value that is not text (NULL
// included) is left out; a database error while stepping fails the listing.
Status for_each_history_task(const Store& store, const std::function<void(const LegacyTask&)>& each);
Result<std::vector<LegacyTask>> get_history(const Store& store);
// The page's reply: the JSON array of the rows, written as they are stepped.
Result<json::Written> history_json(const Store& store);

// A JSON object with its keys in sorted order, appended to `out`.
void append_json(std::string& out, const LegacyTask& task);

}  // namespace marlix::db
