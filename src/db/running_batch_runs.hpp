#pragma once
// The batch runs this process is processing right now. The recovery of interrupted items leaves their items alone:
// their in-progress statuses are live, not left over from a process that died.
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace marlix::db {

class RunningBatchRuns {
 public:
  // Holds one run in the registry until it is destroyed. The batch processor enters a run before the run's first
  // database write and keeps the registration until its last write (the final totals) is done.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept
        : registry_(std::exchange(other.registry_, nullptr)), run_id_(std::move(other.run_id_)) {}
    Registration& operator=(Registration&& other) noexcept {
      if (this != &other) {
        release();
        registry_ = std::exchange(other.registry_, nullptr);
        run_id_ = std::move(other.run_id_);
      }
      return *this;
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { release(); }

    void release() {
      if (registry_) std::exchange(registry_, nullptr)->leave(run_id_);
    }
    const std::string& run_id() const { return run_id_; }

   private:
    friend class RunningBatchRuns;
    Registration(RunningBatchRuns* registry, std::string run_id) : registry_(registry), run_id_(std::move(run_id)) {}
    RunningBatchRuns* registry_ = nullptr;
    std::string run_id_;
  };

  // Two runs of one id may overlap (a retry of chosen items beside the run itself); the id stays registered until
  // both have ended.
  [[nodiscard]] Registration enter(std::string run_id) {
    std::lock_guard lock(mutex_);
    ids_.insert(run_id);
    return Registration(this, std::move(run_id));
  }

  bool contains(std::string_view run_id) const {
    std::lock_guard lock(mutex_);
    return ids_.find(run_id) != ids_.end();
  }

  // The distinct ids, in ascending byte order.
  std::vector<std::string> snapshot() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& id : ids_) {
      if (out.empty() || out.back() != id) out.push_back(id);
    }
    return out;
  }

 private:
  void leave(const std::string& run_id) {
    std::lock_guard lock(mutex_);
    if (auto it = ids_.find(run_id); it != ids_.end()) ids_.erase(it);
  }

  mutable std::mutex mutex_;
  std::multiset<std::string, std::less<>> ids_;
};

}  // namespace marlix::db
