/*
 * Joins prefix, clock and an atomic counter, whose fetch_add gives concurrent callers different
 * numbers.
 */
#include "support/timestamped_ids.hpp"

#include "support/files.hpp"

namespace marlix {

std::string TimestampedIds::next(std::string_view prefix) {
  const std::uint64_t n = counter_.fetch_add(1);
  return std::string(prefix) + "-" + std::to_string(files::unix_millis_now()) + "-" + std::to_string(n);
}

}  // namespace marlix
