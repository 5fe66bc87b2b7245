#pragma once
// The shell's extension commands as a browser offers them: window actions answer and do nothing, credentials are
// kept in memory, opener calls are recorded for tests to read, and the updater offers nothing.
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "shell/common/extensions.hpp"

namespace marlix::browser_host {

class BrowserExtensions final : public shell::ShellExtensions {
 public:
  std::int64_t listen(const std::string& event) override;
  void unlisten(const std::string& event, std::int64_t id) override;
  Result<json::Value> window_action(shell::WindowAction action) override;
  Status open_url(const std::string& url) override;
  Status open_path(const std::string& path) override;
  Status reveal_item_in_dir(const std::string& path) override;
  void updater_check(shell::Respond respond) override;
  void updater_download_and_install(std::int64_t handle, std::string channel, shell::Respond respond) override;
  void credential_get(std::string name, shell::Respond respond) override;
  void credential_set(std::string name, std::string value, shell::Respond respond) override;
  void credential_delete(std::string name, shell::Respond respond) override;

  // [{"kind":"open_url","target":…}, …] in call order.
  std::string opener_calls_json() const;

 private:
  void record(const char* kind, const std::string& target);

  mutable std::mutex mutex_;
  std::int64_t next_listener_ = 1;
  bool maximized_ = false;
  std::unordered_map<std::string, std::string> secrets_;
  std::vector<std::pair<std::string, std::string>> opener_calls_;
};

}  // namespace marlix::browser_host
