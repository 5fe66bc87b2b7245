#pragma once
// The event loop's short commands meet a long series of write transactions (the rows of a send of many payloads to
// the single-frame mode) in SQLite's rollback journal, where a reader that finds a commit under way polls in the
// busy handler with growing sleeps and keeps missing the short gap before the next commit: seconds, and "database
// is locked" once the busy timeout runs out. Here each short command is a visit, and the series, between two of its
// transactions, waits for the visits that had begun before it looked; a visit never waits for the series here, so
// a series held up by another process's lock holds up no short command.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <utility>

namespace marlix::db {

class LoopVisits {
 public:
  // One short command's visit, until it is destroyed.
  class Visit {
   public:
    Visit(Visit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), ticket_(other.ticket_) {}
    Visit& operator=(Visit&&) = delete;
    Visit(const Visit&) = delete;
    Visit& operator=(const Visit&) = delete;
    ~Visit() {
      if (owner_) owner_->leave(ticket_);
    }

   private:
    friend class LoopVisits;
    Visit(LoopVisits* owner, std::uint64_t ticket) : owner_(owner), ticket_(ticket) {}
    LoopVisits* owner_ = nullptr;
    std::uint64_t ticket_ = 0;
  };

  // Where the visits stand now: those begun before it are earlier, any begun after it later.
  using Mark = std::uint64_t;

  [[nodiscard]] Visit enter();
  Mark mark();
  // True once every visit begun before `mark` has ended, whatever later ones are still inside.
  bool ended(Mark mark);
  // Blocks until every visit that had begun when it was called has ended; later visits do not hold it up, so a
  // steady stream of short commands cannot starve the series.
  void let_earlier_visits_end();

 private:
  void leave(std::uint64_t ticket);
  bool ended_locked(Mark mark) const { return inside_.empty() || *inside_.begin() >= mark; }

  std::mutex mutex_;
  std::condition_variable left_;
  std::uint64_t next_ticket_ = 0;
  std::set<std::uint64_t> inside_;
};

}  // namespace marlix::db
