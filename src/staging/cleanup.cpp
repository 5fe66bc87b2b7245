/*
 * Deletes the files of unwanted staging candidates and measures how much room they take.
 * cleanup_staging checks the request, loads the backup paths and then the candidates, and puts
 * each file through text checks, a stat and link-resolving checks before it is counted and
 * unlinked. list_staging_usage runs the same candidate query with the default age but only
 * measures. Both read their lists in full first, so a failed query ends the call before a file is
 * touched.
 */
#include "staging/cleanup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <unordered_set>

#include "db/connection.hpp"
#include "json/record.hpp"
#include "staging/containment.hpp"
#include "staging/store.hpp"
#include "support/text.hpp"

namespace marlix::staging {
namespace {

// Comparing with UINT64_MAX - b cannot itself overflow. With a = UINT64_MAX - 2 and b = 5 the sum
// stays at UINT64_MAX instead of wrapping round to 2.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Blank text counts as not given, so a batchRunId of spaces neither satisfies scope "batch" nor
// reaches the query as a filter.
std::optional<std::string> non_empty_trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = text::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The protected backups once resolved, built on first use: a backup named through another spelling or a link
// is still the same file.
class ProtectedFiles {
 public:
  explicit ProtectedFiles(const std::vector<std::string>& texts) : texts_(texts.begin(), texts.end()) {}

  bool matches_text(const std::string& path) const { return texts_.count(path) > 0; }
  // Only backups that still resolve enter the set; one that is missing is covered by matches_text
  // alone.
  bool matches_resolved(const std::string& resolved) {
    if (!resolved_) {
      // Set before the loop, so even an empty set marks the work as done and later calls do not
      // repeat it.
      resolved_.emplace();
      for (const auto& text : texts_) {
        if (auto r = resolved_path(text)) resolved_->insert(std::move(*r));
      }
    }
    return resolved_->count(resolved) > 0;
  }

 private:
  std::unordered_set<std::string> texts_;
  std::optional<std::unordered_set<std::string>> resolved_;
};

}  // namespace

// Defaults are not set here: cleanup_staging takes an unset scope as "all", unset days as 7 and an
// unset dryRun as false.
Status read_record(const json::Node& node, StagingCleanupRequest& out) {
  json::RecordReader reader("StagingCleanupRequest");
  reader.field("scope", out.scope)
      .field("olderThanDays", out.older_than_days)
      .field("batchRunId", out.batch_run_id)
      .field("dryRun", out.dry_run);
  return reader.read(node);
}

json::Value to_json(const StagingCleanupResult& r) {
  json::Value out = json::Value::object();
  out["dryRun"] = r.dry_run;
  out["scannedFileCount"] = r.scanned_file_count;
  out["scannedBytes"] = r.scanned_bytes;
  out["deletedFileCount"] = r.deleted_file_count;
  out["deletedBytes"] = r.deleted_bytes;
  out["skippedFileCount"] = r.skipped_file_count;
  return out;
}

json::Value to_json(const StagingUsage& u) {
  json::Value out = json::Value::object();
  out["fileCount"] = u.file_count;
  out["bytes"] = u.bytes;
  out["reclaimableFileCount"] = u.reclaimable_file_count;
  out["reclaimableBytes"] = u.reclaimable_bytes;
  out["versionFileCount"] = u.version_file_count;
  out["versionBytes"] = u.version_bytes;
  return out;
}

// stat follows links, so a link adds the size of its target, and one file under two spellings is
// counted twice.
MeasuredFiles measure_files(const std::vector<std::string>& paths) {
  MeasuredFiles out;
  std::unordered_set<std::string> seen;
  for (const auto& path : paths) {
    if (!seen.insert(path).second) continue;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    ++out.count;
    out.bytes = saturating_add(out.bytes, static_cast<std::uint64_t>(st.st_size));
  }
  return out;
}

Result<StagingCleanupResult> cleanup_staging(const db::Store& store, const StagingCleanupRequest& request) {
  const std::string scope(text::trim(request.scope.value_or("all")));
  if (scope != "all" && scope != "batch") return fail("不支持的暂存清理范围");
  const auto run_filter = non_empty_trimmed(request.batch_run_id);
  if (scope == "batch" && !run_filter) return fail("按批次清理暂存时需要 batchRunId");
  // At least one day: 0 or -3 becomes 1, so a candidate generated moments ago is not picked up by
  // its age.
  const std::int64_t days =
      request.older_than_days ? std::max<std::int64_t>(1, *request.older_than_days) : kDefaultOlderThanDays;
  const bool dry_run = request.dry_run.value_or(false);

  auto connection = db::open_database(store);
  if (!connection) return fail(std::move(connection.error()));
  auto backups = list_protected_backup_paths(*connection);
  if (!backups) return fail(std::move(backups.error()));
  ProtectedFiles protected_files(*backups);
  auto candidates = list_cleanable_candidates(*connection, days, run_filter);
  if (!candidates) return fail(std::move(candidates.error()));

  StagingCleanupResult result;
  result.dry_run = dry_run;
  for (const auto& candidate : *candidates) {
    // The cheapest test comes first and needs no file access; other spellings of a backup are
    // caught after resolving.
    if (protected_files.matches_text(candidate.path)) {
      ++result.skipped_file_count;
      continue;
    }
    // Without a staging folder nothing can show that the file belongs there, so the candidate is
    // skipped.
    const std::string_view staging_dir = candidate.staging_dir ? text::trim(*candidate.staging_dir) : "";
    if (staging_dir.empty() || !lies_inside_as_written(candidate.path, staging_dir)) {
      ++result.skipped_file_count;
      continue;
    }
    struct stat st {};
    if (::stat(candidate.path.c_str(), &st) != 0) continue;  // already gone: counted nowhere
    const auto resolved = resolved_path(candidate.path);
    const auto resolved_dir = resolved_path(std::string(staging_dir));
    // Both optionals are tested before they are dereferenced, and backups are resolved only once a
    // candidate has passed the folder test. A link that leads outside fails here although its text
    // passed above.
    if (!resolved || !resolved_dir || !lies_inside_resolved(*resolved, *resolved_dir) ||
        protected_files.matches_resolved(*resolved) || S_ISDIR(st.st_mode)) {
      ++result.skipped_file_count;
      continue;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // Scanned means past every check. Of five candidates, one gone, one protected and three
    // passing, of which one cannot be unlinked, the result is scanned 3, deleted 2, skipped 2.
    ++result.scanned_file_count;
    result.scanned_bytes = saturating_add(result.scanned_bytes, size);
    if (dry_run) continue;
    // A link goes, not what it points to.
    if (::unlink(candidate.path.c_str()) != 0) {
      ++result.skipped_file_count;
      continue;
    }
    result.deleted_bytes = saturating_add(result.deleted_bytes, size);
    (void)mark_candidate_discarded(*connection, candidate.id);  // the file is gone either way
    ++result.deleted_file_count;
  }
  return result;
}

Result<StagingUsage> list_staging_usage(const db::Store& store) {
  auto connection = db::open_database(store);
  if (!connection) return fail(std::move(connection.error()));
  // The query alone decides what is reclaimable; the folder and backup checks are not applied, so
  // a cleanup with the same age may skip some of these files.
  auto cleanable = list_cleanable_candidates(*connection, kDefaultOlderThanDays, std::nullopt);
  if (!cleanable) return fail(std::move(cleanable.error()));
  auto all_paths = list_candidate_paths(*connection);
  if (!all_paths) return fail(std::move(all_paths.error()));
  auto backups = list_protected_backup_paths(*connection);
  if (!backups) return fail(std::move(backups.error()));
  std::vector<std::string> cleanable_paths;
  cleanable_paths.reserve(cleanable->size());
  for (const auto& c : *cleanable) cleanable_paths.push_back(c.path);
  StagingUsage usage;
  const MeasuredFiles all = measure_files(*all_paths);
  const MeasuredFiles reclaimable = measure_files(cleanable_paths);
  const MeasuredFiles versions = measure_files(*backups);
  usage.file_count = all.count;
  usage.bytes = all.bytes;
  usage.reclaimable_file_count = reclaimable.count;
  usage.reclaimable_bytes = reclaimable.bytes;
  usage.version_file_count = versions.count;
  usage.version_bytes = versions.bytes;
  return usage;
}

namespace handlers {

Result<json::Value> cleanup_staging(Core& core, StagingCleanupRequest request) {
  auto result = staging::cleanup_staging(core.db, request);
  if (!result) return fail(std::move(result.error()));
  return to_json(*result);
}

// The staging:: prefix is needed: without it the lookup would stop at this handler, which takes a
// Core.
Result<json::Value> list_staging_usage(Core& core) {
  auto usage = staging::list_staging_usage(core.db);
  if (!usage) return fail(std::move(usage.error()));
  return to_json(*usage);
}

}  // namespace handlers

}  // namespace marlix::staging
