#include "shell/browser/extensions.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "json/writer.hpp"

namespace marlix::browser_host {

std::int64_t BrowserExtensions::listen(const std::string&) {
  std::lock_guard lock(mutex_);
  return next_listener_++;
}

void BrowserExtensions::unlisten(const std::string&, std::int64_t) {}

Result<json::Value> BrowserExtensions::window_action(shell::WindowAction action) {
  std::lock_guard lock(mutex_);
  if (action == shell::WindowAction::ToggleMaximize) maximized_ = !maximized_;
  if (action == shell::WindowAction::IsMaximized) return json::Value(maximized_);
  return json::Value(nullptr);
}

void BrowserExtensions::record(const char* kind, const std::string& target) {
  std::lock_guard lock(mutex_);
  opener_calls_.emplace_back(kind, target);
}

Status BrowserExtensions::open_url(const std::string& url) {
  record("open_url", url);
  return ok();
}

Status BrowserExtensions::open_path(const std::string& path) {
  record("open_path", path);
  return ok();
}

Status BrowserExtensions::reveal_item_in_dir(const std::string& path) {
  struct stat st {};
  if (path.empty() || path.front() != '/' || ::stat(path.c_str(), &st) != 0) return fail("路径不存在: " + path);
  record("reveal_item_in_dir", path);
  return ok();
}

void BrowserExtensions::updater_check(shell::Respond respond) { respond({true, "null"}); }

void BrowserExtensions::updater_download_and_install(std::int64_t, std::string, shell::Respond respond) {
  respond({false, "没有可安装的更新"});
}

void BrowserExtensions::credential_get(std::string name, shell::Respond respond) {
  std::string answer = "null";
  {
    std::lock_guard lock(mutex_);
    if (const auto it = secrets_.find(name); it != secrets_.end()) answer = json::quote(it->second);
  }
  respond({true, std::move(answer)});
}

void BrowserExtensions::credential_set(std::string name, std::string value, shell::Respond respond) {
  {
    std::lock_guard lock(mutex_);
    secrets_[std::move(name)] = std::move(value);
  }
  respond({true, "null"});
}

void BrowserExtensions::credential_delete(std::string name, shell::Respond respond) {
  {
    std::lock_guard lock(mutex_);
    secrets_.erase(name);
  }
  respond({true, "null"});
}

std::string BrowserExtensions::opener_calls_json() const {
  std::lock_guard lock(mutex_);
  json::Value list = json::Value::array();
  for (const auto& [kind, target] : opener_calls_) list.push_back({{"kind", kind}, {"target", target}});
  return json::write(list);
}

}  // namespace marlix::browser_host
