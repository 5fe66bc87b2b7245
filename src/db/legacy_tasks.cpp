#include "db/legacy_tasks.hpp"

#include "db/connection.hpp"
#include "json/builders.hpp"

namespace marlix::db {

Status insert_task(const Store& store, std::string_view id, std::string_view original_image, std::string_view prompt,
                   std::string_view parameters) {
  auto connection = open_database(store);
  if (!connection) return fail(std::move(connection.error()));
  return run_statement(*connection,
                       "INSERT OR REPLACE INTO tasks (id, original_image, prompt, parameters, status, remote_url, "
                       "local_path) VALUES (?1, ?2, ?3, ?4, 'queued', '', '')",
                       id, original_image, prompt, parameters);
}

Status update_task_status(const Store& store, std::string_view id, std::string_view status, std::string_view remote_url,
                          std::string_view local_path) {
  auto connection = open_database(store);
  if (!connection) return fail(std::move(connection.error()));
  return run_statement(*connection, "UPDATE tasks SET status = ?1, remote_url = ?2, local_path = ?3 WHERE id = ?4",
                       status, remote_url, local_path, id);
}

Result<std::vector<LegacyTask>> get_history(const Store& store) {
  auto connection = open_database(store);
  if (!connection) return fail(std::move(connection.error()));
  auto stmt = Statement::prepare(*connection,
                                 "SELECT id, original_image, prompt, parameters, status, remote_url, local_path, "
                                 "created_at FROM tasks ORDER BY created_at DESC LIMIT 100");
  if (!stmt) return fail(std::move(stmt.error()));
  std::vector<LegacyTask> tasks;
  for (;;) {
    auto row = stmt->step();
    if (!row || !*row) break;
    LegacyTask t;
    std::string* slots[] = {&t.id,     &t.original_image, &t.prompt,     &t.parameters,
                            &t.status, &t.remote_url,     &t.local_path, &t.created_at};
    bool readable = true;
    for (int column = 0; column < 8 && readable; ++column) {
      auto value = stmt->text(column);
      if (value) {
        *slots[column] = std::move(*value);
      } else {
        readable = false;
      }
    }
    if (readable) tasks.push_back(std::move(t));
  }
  return tasks;
}

json::Value to_json(const LegacyTask& task) {
  return json::sorted_object({
      {"id", task.id},
      {"original_image", task.original_image},
      {"prompt", task.prompt},
      {"parameters", task.parameters},
      {"status", task.status},
      {"remote_url", task.remote_url},
      {"local_path", task.local_path},
      {"created_at", task.created_at},
  });
}

}  // namespace marlix::db
