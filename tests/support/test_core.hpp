#pragma once
// A core for in-process tests: its own runtime, a host that records events and answers dialogs from a queue, and
// data folders under a temporary folder.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core_state/core.hpp"
#include "runtime/runtime.hpp"
#include "temp_dir.hpp"

namespace marlix::testing {

class RecordingHost final : public Host {
 public:
  void emit_event(std::string_view name, std::string payload_json) override {
    if (on_event) on_event(name, payload_json);
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(name), std::move(payload_json));
  }
  // Called as each event is sent, on the sender's thread: a test looks at what stood when it left. Set it before
  // the work starts and clear it after.
  std::function<void(std::string_view name, const std::string& payload)> on_event;
  DialogAnswer run_dialog(const DialogRequest& request) override {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    if (answers_.empty()) return {};
    DialogAnswer a = std::move(answers_.front());
    answers_.pop_front();
    return a;
  }
  void queue_dialog_answer(DialogAnswer a) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(a));
  }
  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<DialogRequest> dialog_requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::deque<DialogAnswer> answers_;
  std::vector<DialogRequest> requests_;
};

struct TestCore {
  TestCore() : runtime(2, 2), core(make_settings(dir), runtime, host) {}
  // The workers go before the core: a task still running (the plugin server started by set-up, a connection)
  // would otherwise resume on a core already taken apart.
  ~TestCore() { runtime.stop(); }
  TestCore(const TestCore&) = delete;
  TestCore& operator=(const TestCore&) = delete;

  static CoreSettings make_settings(const TempDir& d) {
    CoreSettings s;
    s.app_identifier = "com.example.marlix-test";
    s.dirs.data = d.path() / "data";
    s.dirs.cache = d.path() / "cache";
    s.dirs.documents = d.path() / "Documents";
    s.plugin_port = 0;
    return s;
  }

  TempDir dir;
  runtime::Runtime runtime;
  RecordingHost host;
  Core core;
};

}  // namespace marlix::testing
