#pragma once
// Room taken by single-frame candidates, and the cleanup that deletes the files of discarded candidates and of
// generated ones never confirmed within some days. It never deletes a confirmed candidate's file, a version
// backup, or anything outside the candidate's own staging folder.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core_state/core.hpp"
#include "db/store.hpp"
#include "json/node.hpp"
#include "json/value.hpp"
#include "support/result.hpp"

namespace marlix::staging {

inline constexpr std::int64_t kDefaultOlderThanDays = 7;

struct StagingCleanupRequest {
  std::optional<std::string> scope;
  std::optional<std::int64_t> older_than_days;
  std::optional<std::string> batch_run_id;
  std::optional<bool> dry_run;
};
Status read_record(const json::Node& node, StagingCleanupRequest& out);

struct StagingCleanupResult {
  bool dry_run = false;
  std::uint64_t scanned_file_count = 0;
  std::uint64_t scanned_bytes = 0;
  std::uint64_t deleted_file_count = 0;
  std::uint64_t deleted_bytes = 0;
  std::uint64_t skipped_file_count = 0;
};
json::Value to_json(const StagingCleanupResult& r);

struct StagingUsage {
  std::uint64_t file_count = 0;
  std::uint64_t bytes = 0;
  std::uint64_t reclaimable_file_count = 0;
  std::uint64_t reclaimable_bytes = 0;
  std::uint64_t version_file_count = 0;
  std::uint64_t version_bytes = 0;
};
json::Value to_json(const StagingUsage& u);

struct MeasuredFiles {
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;  // saturating
};
// Distinct texts only; missing paths and folders are passed over.
MeasuredFiles measure_files(const std::vector<std::string>& paths);

Result<StagingCleanupResult> cleanup_staging(const db::Store& store, const StagingCleanupRequest& request);
Result<StagingUsage> list_staging_usage(const db::Store& store);

namespace handlers {
Result<json::Value> cleanup_staging(Core& core, StagingCleanupRequest request);
Result<json::Value> list_staging_usage(Core& core);
}  // namespace handlers

}  // namespace marlix::staging
