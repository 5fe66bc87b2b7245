#pragma once
// Dialog answers that a test queues up in advance, since a browser has no native dialog to show. An empty queue
// answers as a cancelled dialog.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string_view>

#include "core_state/host.hpp"
#include "support/result.hpp"

namespace marlix::browser_host {

class ScriptedDialogs {
 public:
  // Body: {"answers":[…]} where each answer is null (cancel), a path text, a list of path texts,
  // {"nonLocal":true}, or {"held":true}: a user who keeps the dialog open until release() and then cancels.
  // Replaces the queue and lets go of any dialog held so far; answers the number queued.
  Result<std::size_t> script(std::string_view body);
  DialogAnswer next(const DialogRequest& request);
  // Lets every held dialog of the current script answer, also those that open later; answers how many were open.
  std::size_t release();
  // The requests seen so far, as JSON text (mode, filters, proposed name).
  std::string seen_json() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::deque<DialogAnswer> answers_;
  std::deque<bool> held_;  // whether each answer waits for release()
  std::deque<DialogRequest> seen_;
  std::size_t holding_ = 0;
  std::uint64_t script_ = 0;  // counts the scripts, so that a dialog held by an earlier one goes
  bool released_all_ = false;
};

}  // namespace marlix::browser_host
