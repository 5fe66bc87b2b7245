#pragma once
// The process-wide record of where the database file lies. Set-up writes it once; every database operation copies
// the path out under the lock and opens its own connection after releasing it.
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>

namespace marlix::db {

class DatabasePath {
 public:
  void record(std::filesystem::path path) {
    std::lock_guard lock(mutex_);
    path_ = std::move(path);
  }
  std::optional<std::filesystem::path> copy() const {
    std::lock_guard lock(mutex_);
    return path_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> path_;
};

}  // namespace marlix::db
