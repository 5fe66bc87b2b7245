#include "shell/browser/scripted_dialogs.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace marlix::browser_host {

Result<std::size_t> ScriptedDialogs::script(std::string_view body) {
  auto parsed = json::parse_value(body);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_object() || !parsed->contains("answers") || !(*parsed)["answers"].is_array()) {
    return fail("expected {\"answers\":[...]}");
  }
  std::deque<DialogAnswer> answers;
  std::deque<std::uint64_t> delays;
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
      // {"nonLocal":true}, or {"delayMs":N} for a user who takes a while and then cancels.
      const auto non_local = a.find("nonLocal");
      if (non_local != a.end() && !non_local->is_boolean()) return fail("nonLocal must be true or false");
      answer.non_local = non_local != a.end() && non_local->get<bool>();
      const auto delay = a.find("delayMs");
      const bool has_delay = delay != a.end() && delay->is_number_integer() && delay->get<std::int64_t>() > 0;
      delays.push_back(has_delay ? static_cast<std::uint64_t>(delay->get<std::int64_t>()) : 0);
      answers.push_back(std::move(answer));
      continue;
    } else if (!a.is_null()) {
      return fail("an answer is null, a path, a list of paths or {\"nonLocal\":true}");
    }
    answers.push_back(std::move(answer));
    delays.push_back(0);
  }
  std::lock_guard lock(mutex_);
  answers_ = std::move(answers);
  delays_ = std::move(delays);
  seen_.clear();
  return answers_.size();
}

DialogAnswer ScriptedDialogs::next(const DialogRequest& request) {
  DialogAnswer a;
  std::uint64_t delay = 0;
  {
    std::lock_guard lock(mutex_);
    seen_.push_back(request);
    if (answers_.empty()) return {};
    a = std::move(answers_.front());
    answers_.pop_front();
    delay = delays_.front();
    delays_.pop_front();
  }
  // Called on the blocking pool, as a native dialog would hold it.
  if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  return a;
}

std::string ScriptedDialogs::seen_json() const {
  std::lock_guard lock(mutex_);
  json::Value list = json::Value::array();
  for (const auto& r : seen_) {
    static constexpr const char* kModes[] = {"pickFolder", "openFile", "openFiles", "saveFile"};
    json::Value filters = json::Value::array();
    for (const auto& f : r.filters) filters.push_back({{"name", f.name}, {"extensions", f.extensions}});
    list.push_back(
        {{"mode", kModes[static_cast<int>(r.mode)]}, {"filters", filters}, {"proposedName", r.proposed_name}});
  }
  return json::write(list);
}

}  // namespace marlix::browser_host
