#pragma once
// The rows the staging cleanup reads: candidates that may be cleaned, every candidate path, and the version
// backups that must never be deleted.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/sqlite.hpp"
#include "support/result.hpp"

namespace marlix::staging {

struct CleanableCandidate {
  std::string id;
  std::string path;
  std::optional<std::string> staging_dir;  // the task's
};

// Discarded candidates, and generated ones whose row is at least `days` old (UTC), of tasks made from
// `batch_run_id` when given; confirmed ones never.
Result<std::vector<CleanableCandidate>> list_cleanable_candidates(db::Connection& connection, std::int64_t days,
                                                                  const std::optional<std::string>& batch_run_id);
Result<std::vector<std::string>> list_candidate_paths(db::Connection& connection);
// Every non-blank backup_path of batch_item_versions, as stored.
Result<std::vector<std::string>> list_protected_backup_paths(db::Connection& connection);

// "discarded", unless the candidate was confirmed meanwhile.
Status mark_candidate_discarded(db::Connection& connection, const std::string& id);

}  // namespace marlix::staging
