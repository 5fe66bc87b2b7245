#pragma once
// Dialog answers that a test queues up in advance, since a browser has no native dialog to show. An empty queue
// answers as a cancelled dialog.
#include <deque>
#include <mutex>
#include <string_view>

#include "core/host.hpp"
#include "support/result.hpp"

namespace marlix::browser_host {

class ScriptedDialogs {
 public:
  // Body: {"answers":[…]} where each answer is null (cancel), a path text, a list of path texts,
  // {"nonLocal":true}, or {"delayMs":N} (cancel after N ms). Replaces the queue; answers the number queued.
  Result<std::size_t> script(std::string_view body);
  DialogAnswer next(const DialogRequest& request);
  // The requests seen so far, as JSON text (mode, filters, proposed name).
  std::string seen_json() const;

 private:
  mutable std::mutex mutex_;
  std::deque<DialogAnswer> answers_;
  std::deque<std::uint64_t> delays_;  // milliseconds before each answer
  std::deque<DialogRequest> seen_;
};

}  // namespace marlix::browser_host
