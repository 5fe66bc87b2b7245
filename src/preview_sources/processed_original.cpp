/*
 * Works out where a moved original would lie and corrects the batch item that names the old place.
 * The path is computed from text alone, so the caller must check that a file is there before
 * storing it.
 */
#include "preview_sources/processed_original.hpp"

#include "db/connection.hpp"
#include "support/paths.hpp"

namespace marlix::preview_sources {

std::optional<std::filesystem::path> processed_original_path(const std::filesystem::path& path) {
  const auto parent = paths::parent_of(path);
  if (!parent) return std::nullopt;
  // Without this, a file already in the folder would be looked for in a second one nested inside
  // it.
  if (const auto folder = paths::file_name(*parent); folder && *folder == kProcessedFolderName) return std::nullopt;
  const auto name = paths::file_name(path);
  if (!name) return std::nullopt;
  // For example, "/a/x.png" gives "/a/已处理/x.png".
  return *parent / std::string(kProcessedFolderName) / *name;
}

Status repair_original_path(const db::Store& store, std::string_view batch_item_id, std::string_view old_path,
                            std::string_view new_path) {
  auto connection = db::open_database(store);
  if (!connection) return fail(std::move(connection.error()));
  auto select = db::Statement::prepare(*connection, "SELECT original_path FROM batch_items WHERE id = ?1 LIMIT 1");
  if (!select) return fail(std::move(select.error()));
  if (auto st = select->bind(1, batch_item_id); !st) return st;
  auto row = select->step();
  if (!row) return fail(std::move(row.error()));
  // A row that is absent or holds null leaves nothing to correct.
  if (!*row || select->is_null(0)) return ok();
  auto current = select->text(0);
  if (!current || *current != old_path) return ok();  // a value of another kind differs too
  // The old path is tested again in the update itself, so a value another writer stored since the
  // select is not overwritten.
  return db::run_statement(*connection,
                           "UPDATE batch_items SET original_path = ?1 WHERE id = ?2 AND original_path = ?3", new_path,
                           batch_item_id, old_path);
}

}  // namespace marlix::preview_sources
