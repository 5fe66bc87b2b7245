#pragma once
// The shell's extension commands as a browser offers them: window actions answer and do nothing, credentials are
// kept in memory (or, for tests that restart the host, in a file they name), opener calls are recorded for tests
// to read, and the updater offers nothing unless a test points it at a manifest.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/common/extensions.hpp"
#include "shell/common/updater.hpp"

namespace marlix::browser_host {

struct BrowserExtensionOptions {
  // Where the credentials outlive the host (a test's own scratch file); in memory only when absent.
  std::optional<std::filesystem::path> credentials_file;
  // The real updater against a test's manifest; `program` names the file an install replaces.
  std::optional<shell::UpdaterSettings> updater;
  // Runs blocking work off the event-loop thread.
  std::function<void(std::function<void()>)> run_blocking;
  // Sends an event to the page: (name, payload as JSON text).
  std::function<void(std::string_view, std::string)> emit;
};

class BrowserExtensions final : public shell::ShellExtensions {
 public:
  BrowserExtensions() = default;
  explicit BrowserExtensions(BrowserExtensionOptions options);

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
  void store_secrets_locked();

  BrowserExtensionOptions options_;
  std::unique_ptr<shell::Updater> updater_;
  mutable std::mutex mutex_;
  std::int64_t next_listener_ = 1;
  bool maximized_ = false;
  std::map<std::string, std::string> secrets_;
  // Replies of installs that succeeded: the window would have restarted into the new program and never answer.
  std::vector<shell::Respond> held_replies_;
  std::vector<std::pair<std::string, std::string>> opener_calls_;
};

}  // namespace marlix::browser_host
