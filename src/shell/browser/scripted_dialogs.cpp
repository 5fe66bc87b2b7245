/*
 * Stands in for native dialogs: script() parses a list of answers into a queue, next() records
 * each request and takes the front answer, waiting first if that one is held, and release() or a
 * newer script() ends the wait. answers_ and held_ run in step, one flag per answer, and mutex_
 * guards all the state. Because next() can block its thread, the call that lets it go must come
 * from another.
 */
#include "shell/browser/scripted_dialogs.hpp"

#include <nlohmann/json.hpp>

#include <chrono>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace marlix::browser_host {

// Everything is parsed into local queues first, so a bad entry leaves the current script, its seen
// requests and its held dialogs as they were. {"answers":["/a",null,{"held":true}]} queues three
// answers with the flags false, false, true and returns 3.
Result<std::size_t> ScriptedDialogs::script(std::string_view body) {
  auto parsed = json::parse_value(body);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_object() || !parsed->contains("answers") || !(*parsed)["answers"].is_array()) {
    return fail("expected {\"answers\":[...]}");
  }
  std::deque<DialogAnswer> answers;
  std::deque<bool> held;
  for (const auto& a : (*parsed)["answers"]) {
    DialogAnswer answer;
    if (a.is_string()) {
      answer.paths.emplace_back(a.get<std::string>());
    } else if (a.is_array()) {
      for (const auto& p : a) {
        if (!p.is_string()) return fail("paths must be texts");
        answer.paths.emplace_back(p.get<std::string>());
      }
    } else if (a.is_object()) {
      // {"nonLocal":true}, or {"held":true} for a user who keeps the dialog open and then cancels.
      const auto non_local = a.find("nonLocal");
      if (non_local != a.end() && !non_local->is_boolean()) return fail("nonLocal must be true or false");
      const auto hold = a.find("held");
      if (hold != a.end() && !hold->is_boolean()) return fail("held must be true or false");
      answer.non_local = non_local != a.end() && non_local->get<bool>();
      held.push_back(hold != a.end() && hold->get<bool>());
      answers.push_back(std::move(answer));
      continue;
    } else if (!a.is_null()) {
      return fail("an answer is null, a path, a list of paths or {\"nonLocal\":true}");
    }
    answers.push_back(std::move(answer));
    held.push_back(false);
  }
  std::lock_guard lock(mutex_);
  answers_ = std::move(answers);
  held_ = std::move(held);
  seen_.clear();
  // A waiting next() compares this number with its own copy, so it still leaves although
  // released_all_ is reset just below.
  ++script_;
  released_all_ = false;
  released_.notify_all();
  return answers_.size();
}

DialogAnswer ScriptedDialogs::next(const DialogRequest& request) {
  std::unique_lock lock(mutex_);
  seen_.push_back(request);
  if (answers_.empty()) return {};
  DialogAnswer a = std::move(answers_.front());
  answers_.pop_front();
  const bool held = held_.front();
  held_.pop_front();
  if (!held) return a;
  // Called on the blocking pool, as a native dialog would hold it. The bound only keeps a test that never lets go
  // from holding the host's thread for good.
  ++holding_;
  const std::uint64_t script = script_;
  released_.wait_for(lock, std::chrono::minutes(5), [&] { return released_all_ || script_ != script; });
  --holding_;
  return a;
}

std::size_t ScriptedDialogs::release() {
  std::lock_guard lock(mutex_);
  released_all_ = true;
  released_.notify_all();
  // Woken dialogs need the mutex to lower holding_, so the count still includes those just let go.
  return holding_;
}

std::string ScriptedDialogs::seen_json() const {
  std::lock_guard lock(mutex_);
  json::Value list = json::Value::array();
  for (const auto& r : seen_) {
    // Indexed by the numeric value of r.mode, so the order here must follow that enumeration.
    static constexpr const char* kModes[] = {"pickFolder", "openFile", "openFiles", "saveFile"};
    json::Value filters = json::Value::array();
    for (const auto& f : r.filters) filters.push_back({{"name", f.name}, {"extensions", f.extensions}});
    list.push_back(
        {{"mode", kModes[static_cast<int>(r.mode)]}, {"filters", filters}, {"proposedName", r.proposed_name}});
  }
  return json::write(list);
}

}  // namespace marlix::browser_host
