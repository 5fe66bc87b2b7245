/*
 * Runs the SQL behind the staging cleanup. The listing functions step through a prepared statement
 * and return either the full list or the first error, so a caller never works from a partial list.
 * After deleting a file the cleanup marks its row discarded; the row stays and can be listed again
 * by later runs, where the missing file is passed over.
 */
#include "staging/store.hpp"

namespace marlix::staging {
namespace {

Result<std::vector<std::string>> first_column_texts(db::Connection& connection, const char* sql) {
  auto stmt = db::Statement::prepare(connection, sql);
  if (!stmt) return fail(std::move(stmt.error()));
  std::vector<std::string> out;
  for (;;) {
    // Three outcomes: an error, false at the end of the rows, or true with a row to read.
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return out;
    auto text = stmt->text(0);
    if (!text) return fail(std::move(text.error()));
    out.push_back(std::move(*text));
  }
}

}  // namespace

Result<std::vector<CleanableCandidate>> list_cleanable_candidates(db::Connection& connection, std::int64_t days,
                                                                  const std::optional<std::string>& batch_run_id) {
  // created_at goes through datetime() so that both sides compare in the same text form; an
  // unreadable date gives NULL and leaves the generated row out. With ?1 as "-7 days" a row made
  // 168 hours ago matches and one made 167 hours ago does not. A NULL ?2 switches the batch filter
  // off.
  auto stmt = db::Statement::prepare(connection,
                                     "SELECT c.id, c.path, t.staging_dir FROM single_frame_candidates c "
                                     "JOIN single_frame_tasks t ON t.id = c.task_id "
                                     "WHERE c.status != 'confirmed' "
                                     "AND (c.status = 'discarded' OR "
                                     "(c.status = 'generated' AND datetime(c.created_at) <= datetime('now', ?1))) "
                                     "AND (?2 IS NULL OR t.source_batch_run_id = ?2)");
  if (!stmt) return fail(std::move(stmt.error()));
  // The minus sign is added here, so days must not be negative: 7 becomes "-7 days".
  if (auto st = stmt->bind_all("-" + std::to_string(days) + " days", batch_run_id); !st) return fail(st.error());
  std::vector<CleanableCandidate> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return out;
    auto id = stmt->text(0);
    if (!id) return fail(std::move(id.error()));
    auto path = stmt->text(1);
    if (!path) return fail(std::move(path.error()));
    auto staging_dir = stmt->optional_text(2);
    if (!staging_dir) return fail(std::move(staging_dir.error()));
    out.push_back({std::move(*id), std::move(*path), std::move(*staging_dir)});
  }
}

Result<std::vector<std::string>> list_candidate_paths(db::Connection& connection) {
  return first_column_texts(connection, "SELECT path FROM single_frame_candidates");
}

Result<std::vector<std::string>> list_protected_backup_paths(db::Connection& connection) {
  // TRIM serves only the test for blank text; the path itself comes back untrimmed.
  return first_column_texts(connection,
                            "SELECT backup_path FROM batch_item_versions "
                            "WHERE backup_path IS NOT NULL AND TRIM(backup_path) != ''");
}

// The status test is part of the UPDATE, so no confirmation can slip in between a check and the
// write.
Status mark_candidate_discarded(db::Connection& connection, const std::string& id) {
  return db::run_statement(connection,
                           "UPDATE single_frame_candidates SET status = 'discarded' "
                           "WHERE id = ?1 AND status != 'confirmed'",
                           id);
}

}  // namespace marlix::staging
