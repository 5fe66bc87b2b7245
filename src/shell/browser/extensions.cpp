/*
 * Answers the page's shell calls without a window: secrets live in a map that can be mirrored to a
 * file, opener calls go into a list that opener_calls_json() returns, and updates go through
 * updater_, built only when the options carry settings for it. Update work is handed to
 * options_.run_blocking and replies from there; since it holds a bare `this`, the object must
 * outlive it. mutex_ guards the secrets, the recorded calls, the held replies and the window and
 * listener state.
 */
#include "shell/browser/extensions.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "support/files.hpp"

namespace marlix::browser_host {

BrowserExtensions::BrowserExtensions(BrowserExtensionOptions options) : options_(std::move(options)) {
  // Comes before the early returns below, so an updater exists even when no credentials file is
  // named.
  if (options_.updater) updater_ = std::make_unique<shell::Updater>(*options_.updater);
  if (!options_.credentials_file) return;
  auto text = files::read_file_bytes(*options_.credentials_file);
  if (!text) return;  // a first start: nothing kept yet
  auto parsed = json::parse_value(*text);
  if (!parsed || !parsed->is_object()) {
    std::fprintf(stderr, "marlix-browser-host: ignoring unreadable credentials file\n");
    return;
  }
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    // Entries that are not texts are skipped, and the next store drops them from the file too:
    // {"a":"x","b":3} loads only a.
    if (it->is_string()) secrets_[it.key()] = it->get<std::string>();
  }
}

// The caller must hold mutex_: it keeps secrets_ still while it is copied and stops two writers
// from sharing the one scratch name. The new text replaces the old file only by the final rename,
// so a failed step leaves the former contents in place.
void BrowserExtensions::store_secrets_locked() {
  if (!options_.credentials_file) return;
  json::Value all = json::Value::object();
  for (const auto& [name, value] : secrets_) all[name] = value;
  const std::string text = json::write(all);
  const std::string file = options_.credentials_file->string();
  const std::string scratch = file + ".new";
  // Readable by the user only, from the moment it exists, and made anew: a leftover or a link at the name goes
  // first (the link itself, never what it points to), and an entry that appears meanwhile is never written through.
  ::unlink(scratch.c_str());
  const int fd = ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // A short write counts as a failure, so a cut-off JSON text is not renamed into place.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!written || ::rename(scratch.c_str(), file.c_str()) != 0) ::unlink(scratch.c_str());
}

std::int64_t BrowserExtensions::listen(const std::string&) {
  std::lock_guard lock(mutex_);
  // One counter serves every event name, so ids run 1, 2, 3 and do not repeat across events.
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
  // A relative path is refused before stat, which would resolve it against the host's working
  // directory; a refused path is not recorded.
  if (path.empty() || path.front() != '/' || ::stat(path.c_str(), &st) != 0) return fail("路径不存在: " + path);
  record("reveal_item_in_dir", path);
  return ok();
}

void BrowserExtensions::updater_check(shell::Respond respond) {
  // Without an updater this is a success holding JSON null, not an error.
  if (!updater_) return respond({true, "null"});
  options_.run_blocking([this, respond = std::move(respond)] {
    auto record = updater_->check();
    respond(record ? commands::Answer{true, json::write(*record)} : commands::Answer{false, record.error()});
  });
}

void BrowserExtensions::updater_download_and_install(std::int64_t handle, std::string channel, shell::Respond respond) {
  if (!updater_) return respond({false, "没有可安装的更新"});
  options_.run_blocking([this, handle, channel = std::move(channel), respond = std::move(respond)]() mutable {
    auto verified = updater_->download_verified(handle, [&](json::Value message) {
      json::Value event = json::Value::object();
      event["channel"] = channel;
      event["message"] = std::move(message);
      options_.emit(shell::kUpdaterProgressEvent, json::write(event));
    });
    if (!verified) return respond({false, verified.error()});
    if (auto st = shell::install_verified_update(*verified, updater_->settings().program); !st) {
      return respond({false, st.error()});
    }
    // The window restarts into the installed program here and its page never hears back; this host has no
    // program to restart into, so it keeps the reply unanswered the same way.
    std::lock_guard lock(mutex_);
    held_replies_.push_back(std::move(respond));
  });
}

void BrowserExtensions::credential_get(std::string name, shell::Respond respond) {
  std::string answer = "null";
  {
    std::lock_guard lock(mutex_);
    // A stored empty text answers "" in quotes, which the page can tell from the null of an
    // unknown name.
    if (const auto it = secrets_.find(name); it != secrets_.end()) answer = json::quote(it->second);
  }
  // Replied after the lock is gone: mutex_ is not recursive, so a reply that called back in here
  // would otherwise deadlock.
  respond({true, std::move(answer)});
}

void BrowserExtensions::credential_set(std::string name, std::string value, shell::Respond respond) {
  {
    std::lock_guard lock(mutex_);
    secrets_[std::move(name)] = std::move(value);
    store_secrets_locked();
  }
  respond({true, "null"});
}

void BrowserExtensions::credential_delete(std::string name, shell::Respond respond) {
  {
    std::lock_guard lock(mutex_);
    // Erasing an unknown name changes nothing and still answers success.
    secrets_.erase(name);
    store_secrets_locked();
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
