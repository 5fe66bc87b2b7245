#pragma once
// libvips for the process: started once, with only the PNG, JPEG and WebP loaders (from memory and from an open
// file) allowed on outside bytes, and the operation cache off (it would hand back results for a file that changed
// since).
#include <optional>
#include <string>

namespace marlix::imaging {

class VipsSession {
 public:
  VipsSession();
  // libvips cannot be restarted within a process, so the session never shuts it down.
  ~VipsSession() = default;
  VipsSession(const VipsSession&) = delete;
  VipsSession& operator=(const VipsSession&) = delete;

  // Set when libvips could not start; every image operation then fails.
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  std::optional<std::string> failure_;
};

}  // namespace marlix::imaging
