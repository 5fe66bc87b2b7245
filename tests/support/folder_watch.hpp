#pragma once
// Waiting for a state of the file system that another process brings about: the condition is checked again after
// every change the kernel reports in the watched folders, so a test waits for the change itself, never a clock.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

namespace marlix::testing {

class FolderWatch {
 public:
  FolderWatch() : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {}
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;
  ~FolderWatch() {
    if (fd_ >= 0) ::close(fd_);
  }

  // False when the folder cannot be watched (for one, because it does not exist yet).
  bool add(const std::filesystem::path& folder,
           std::uint32_t changes = IN_CREATE | IN_MODIFY | IN_MOVED_TO | IN_CLOSE_WRITE) {
    return fd_ >= 0 && ::inotify_add_watch(fd_, folder.c_str(), changes) >= 0;
  }

  // Waits for a change of the kinds in `kinds` (an open, say, which leaves no state behind to check) to the entry
  // `name` of a watched folder, reported after this call or not yet read. False only when nothing is reported for
  // `guard`.
  bool wait_for_change(std::string_view name, std::uint32_t kinds,
                       std::chrono::milliseconds guard = std::chrono::seconds(60)) {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (fd_ < 0 || ::poll(&p, 1, static_cast<int>(guard.count())) <= 0) return false;
      alignas(inotify_event) char buffer[4096];
      bool seen = false;
      for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
        for (ssize_t at = 0; at < n;) {
          const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
          if ((e->mask & kinds) && e->len > 0 && std::string_view(e->name) == name) seen = true;
          at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
      }
      if (seen) return true;
    }
  }

  // Checks `done` now and after every reported change. False only when nothing changes for `guard`, a guard
  // against a hang rather than a time the test expects.
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds guard = std::chrono::seconds(60)) {
    while (!done()) {
      pollfd p{fd_, POLLIN, 0};
      if (fd_ < 0 || ::poll(&p, 1, static_cast<int>(guard.count())) <= 0) return done();
      alignas(inotify_event) char buffer[4096];
      while (::read(fd_, buffer, sizeof buffer) > 0) {
        // Only the wake-up matters: the condition reads the state itself.
      }
    }
    return true;
  }

 private:
  int fd_;
};

}  // namespace marlix::testing
