/*
 * Brings the database file to the current schema by running one ordered list of steps on a single
 * connection. A step is either an SQL text, executed as it stands, or a column to append, which
 * ensure_column adds only when the table lacks it. Because the texts say IF NOT EXISTS and the
 * columns are looked up first, running the list on an up-to-date file changes nothing, and a run
 * that stopped half way can be repeated.
 */
#include "db/schema.hpp"

#include <filesystem>
#include <string>
#include <system_error>
#include <variant>

#include "db/connection.hpp"

namespace marlix::db {

namespace {

constexpr const char* kCreateConfig =
    "CREATE TABLE IF NOT EXISTS config (\n"
    "  key TEXT PRIMARY KEY,\n"
    "  value TEXT NOT NULL\n"
    ")";

// Everything but the id may be NULL. CURRENT_TIMESTAMP, here and in the other tables, is UTC text
// in whole seconds, such as "2001-02-03 04:05:06", so comparing the texts also compares the times.
constexpr const char* kCreateTasks =
    "CREATE TABLE IF NOT EXISTS tasks (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  original_image TEXT,\n"
    "  prompt TEXT,\n"
    "  parameters TEXT,\n"
    "  status TEXT,\n"
    "  remote_url TEXT,\n"
    "  local_path TEXT,\n"
    "  created_at DATETIME DEFAULT CURRENT_TIMESTAMP\n"
    ")";

// The two result counts start at 0, while total_count has no default and is NULL until a writer
// sets it. As IF NOT EXISTS skips a table that is already there, a column added to this text
// reaches new files only; older files need an AddColumn step as well.
constexpr const char* kCreateBatchRuns =
    "CREATE TABLE IF NOT EXISTS batch_runs (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  input_dir TEXT NOT NULL,\n"
    "  output_dir TEXT NOT NULL,\n"
    "  prompt TEXT,\n"
    "  official_special_id TEXT,\n"
    "  official_special_name TEXT,\n"
    "  backend TEXT,\n"
    "  model TEXT,\n"
    "  aspect_ratio TEXT,\n"
    "  image_size TEXT,\n"
    "  concurrency INTEGER,\n"
    "  persistent_mode INTEGER,\n"
    "  total_count INTEGER,\n"
    "  succeeded_count INTEGER DEFAULT 0,\n"
    "  failed_count INTEGER DEFAULT 0,\n"
    "  status TEXT NOT NULL,\n"
    "  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,\n"
    "  completed_at DATETIME\n"
    ")";

// The run's row must be inserted before its items, because Connection::open turns foreign keys on.
// The defaults of review_status and retry_count apply only when an INSERT leaves the column out;
// an explicit NULL is stored as NULL, so readers have to expect it.
constexpr const char* kCreateBatchItems =
    "CREATE TABLE IF NOT EXISTS batch_items (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  batch_run_id TEXT NOT NULL,\n"
    "  item_index INTEGER NOT NULL,\n"
    "  file_name TEXT NOT NULL,\n"
    "  original_path TEXT NOT NULL,\n"
    "  input_image_url TEXT,\n"
    "  output_path TEXT,\n"
    "  current_result_path TEXT,\n"
    "  status TEXT NOT NULL,\n"
    "  review_status TEXT DEFAULT 'unreviewed',\n"
    "  progress_text TEXT,\n"
    "  cloud_task_id TEXT,\n"
    "  credits_cost REAL,\n"
    "  error_message TEXT,\n"
    "  retry_count INTEGER DEFAULT 0,\n"
    "  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,\n"
    "  started_at DATETIME,\n"
    "  completed_at DATETIME,\n"
    "  FOREIGN KEY(batch_run_id) REFERENCES batch_runs(id)\n"
    ")";

// The two source_batch columns carry no foreign key, so a task may name a run or an item that has
// no row. updated_at is filled on insert only: no trigger in this schema moves it, so an UPDATE
// has to set it itself.
constexpr const char* kCreateSingleFrameTasks =
    "CREATE TABLE IF NOT EXISTS single_frame_tasks (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  source_type TEXT NOT NULL,\n"
    "  source_image_path TEXT,\n"
    "  current_image_path TEXT,\n"
    "  input_image_url TEXT,\n"
    "  mask_image_url TEXT,\n"
    "  input_image_upload_width INTEGER,\n"
    "  input_image_upload_height INTEGER,\n"
    "  mask_image_upload_width INTEGER,\n"
    "  mask_image_upload_height INTEGER,\n"
    "  upload_cache_version INTEGER,\n"
    "  reference_uploads_json TEXT,\n"
    "  references_json TEXT,\n"
    "  mask_path TEXT,\n"
    "  prompt TEXT,\n"
    "  official_special_id TEXT,\n"
    "  official_special_name TEXT,\n"
    "  backend TEXT,\n"
    "  model TEXT,\n"
    "  aspect_ratio TEXT,\n"
    "  image_size TEXT,\n"
    "  marlix_preview_quality TEXT,\n"
    "  marlix_preview_moderation TEXT,\n"
    "  status TEXT NOT NULL,\n"
    "  error_message TEXT,\n"
    "  source_batch_run_id TEXT,\n"
    "  source_batch_item_id TEXT,\n"
    "  output_target_path TEXT,\n"
    "  staging_dir TEXT,\n"
    "  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,\n"
    "  updated_at DATETIME DEFAULT CURRENT_TIMESTAMP\n"
    ")";

// The key declares no ON DELETE action, so deleting a task fails while candidates still point at
// it; they have to go first.
constexpr const char* kCreateSingleFrameCandidates =
    "CREATE TABLE IF NOT EXISTS single_frame_candidates (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  task_id TEXT NOT NULL,\n"
    "  path TEXT NOT NULL,\n"
    "  prompt TEXT,\n"
    "  official_special_id TEXT,\n"
    "  backend TEXT,\n"
    "  model TEXT,\n"
    "  params_json TEXT,\n"
    "  credits_cost REAL,\n"
    "  cloud_task_id TEXT,\n"
    "  status TEXT NOT NULL,\n"
    "  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,\n"
    "  FOREIGN KEY(task_id) REFERENCES single_frame_tasks(id)\n"
    ")";

// A version needs all four of its parent rows in place, and none of them can be deleted while it
// exists. The prior_* columns are not part of this text: the steps below append them, on a new
// file too.
constexpr const char* kCreateBatchItemVersions =
    "CREATE TABLE IF NOT EXISTS batch_item_versions (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  batch_run_id TEXT NOT NULL,\n"
    "  batch_item_id TEXT NOT NULL,\n"
    "  single_frame_task_id TEXT NOT NULL,\n"
    "  single_frame_candidate_id TEXT NOT NULL,\n"
    "  output_target_path TEXT NOT NULL,\n"
    "  backup_path TEXT,\n"
    "  replacement_path TEXT NOT NULL,\n"
    "  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,\n"
    "  restored_at DATETIME,\n"
    "  FOREIGN KEY(batch_run_id) REFERENCES batch_runs(id),\n"
    "  FOREIGN KEY(batch_item_id) REFERENCES batch_items(id),\n"
    "  FOREIGN KEY(single_frame_task_id) REFERENCES single_frame_tasks(id),\n"
    "  FOREIGN KEY(single_frame_candidate_id) REFERENCES single_frame_candidates(id)\n"
    ")";

// One column to append. The type should stay nullable or bring a default, since SQLite refuses to
// add a NOT NULL column without a non-null default; rows that exist already read NULL in a column
// added with a bare type.
struct AddColumn {
  const char* table;
  const char* column;
  const char* type;
};

// Named apart: in the list, a text split over two lines reads like a missing comma.
constexpr const char* kIndexCandidatesByTask =
    "CREATE INDEX IF NOT EXISTS idx_single_frame_candidates_task_created "
    "ON single_frame_candidates(task_id, created_at DESC)";
// The second key orders tasks that share an updated_at, which can happen easily with times in
// whole seconds.
constexpr const char* kIndexTasksByUpdate =
    "CREATE INDEX IF NOT EXISTS idx_single_frame_tasks_updated_created "
    "ON single_frame_tasks(updated_at DESC, created_at DESC)";

// The schema steps in their order. Each upgrade follows the creation of its table, so a file of any earlier
// version gains its missing columns before the indexes that may name them are made.
const std::variant<const char*, AddColumn> kSteps[] = {
    kCreateConfig,
    kCreateTasks,
    kCreateBatchRuns,
    kCreateBatchItems,
    AddColumn{"batch_items", "input_image_url", "TEXT"},
    kCreateSingleFrameTasks,
    AddColumn{"single_frame_tasks", "input_image_url", "TEXT"},
    AddColumn{"single_frame_tasks", "mask_image_url", "TEXT"},
    AddColumn{"single_frame_tasks", "input_image_upload_width", "INTEGER"},
    AddColumn{"single_frame_tasks", "input_image_upload_height", "INTEGER"},
    AddColumn{"single_frame_tasks", "mask_image_upload_width", "INTEGER"},
    AddColumn{"single_frame_tasks", "mask_image_upload_height", "INTEGER"},
    AddColumn{"single_frame_tasks", "upload_cache_version", "INTEGER"},
    AddColumn{"single_frame_tasks", "reference_uploads_json", "TEXT"},
    AddColumn{"single_frame_tasks", "error_message", "TEXT"},
    AddColumn{"single_frame_tasks", "marlix_preview_quality", "TEXT"},
    AddColumn{"single_frame_tasks", "marlix_preview_moderation", "TEXT"},
    kCreateSingleFrameCandidates,
    AddColumn{"single_frame_candidates", "cloud_task_id", "TEXT"},
    AddColumn{"single_frame_candidates", "params_json", "TEXT"},
    kCreateBatchItemVersions,
    // What the item, its task and their confirmed candidate were before the version's change: a restore of the
    // version brings them back with its file.
    AddColumn{"batch_item_versions", "prior_item_status", "TEXT"},
    AddColumn{"batch_item_versions", "prior_review_status", "TEXT"},
    AddColumn{"batch_item_versions", "prior_task_status", "TEXT"},
    AddColumn{"batch_item_versions", "prior_candidate_id", "TEXT"},
    "CREATE INDEX IF NOT EXISTS idx_batch_items_run_index ON batch_items(batch_run_id, item_index)",
    "CREATE INDEX IF NOT EXISTS idx_batch_items_run_status ON batch_items(batch_run_id, status)",
    "CREATE INDEX IF NOT EXISTS idx_batch_item_versions_run_item ON batch_item_versions(batch_run_id, batch_item_id)",
    kIndexCandidatesByTask,
    kIndexTasksByUpdate,
};

}  // namespace

Status ensure_column(Connection& connection, std::string_view table, std::string_view column,
                     std::string_view column_type) {
  {
    auto info = Statement::prepare(connection, "PRAGMA table_info(" + std::string(table) + ")");
    if (!info) return fail(std::move(info.error()));
    for (;;) {
      auto row = info->step();
      if (!row) return fail(std::move(row.error()));
      if (!*row) break;
      // Column 1 of table_info is the column's name; column 0 is its position.
      auto name = info->text(1);
      if (!name) return fail(std::move(name.error()));
      if (*name == column) return ok();
    }
  }
  const std::string alter =
      "ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(column) + " " + std::string(column_type);
  return connection.execute(alter.c_str());
}

// No transaction spans the steps: those before a failing one stay in the file, and the next call
// finds them done and goes on from there.
Status init_database(Store& store, const AppDirs& dirs) {
  const std::filesystem::path folder = database_folder(dirs);
  // A folder that cannot be made shows up as the open's own failure below.
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  const std::filesystem::path file = folder / kDatabaseFileName;
  store.database_path.record(file);

  auto connection = Connection::open(file);
  if (!connection) return fail(std::move(connection.error()));
  for (const auto& step : kSteps) {
    // The index texts written directly in the list are const char* too and take this branch; the
    // other one passes the three texts of an AddColumn on.
    Status st = std::holds_alternative<const char*>(step)
                    ? connection->execute(std::get<const char*>(step))
                    : ensure_column(*connection, std::get<AddColumn>(step).table, std::get<AddColumn>(step).column,
                                    std::get<AddColumn>(step).type);
    if (!st) return st;
  }
  return ok();
}

}  // namespace marlix::db
