#pragma once
// libvips for the process: started once, with only the PNG, JPEG and WebP loaders (from memory and from an open
// file) allowed on outside bytes, and the operation cache off (it would hand back results for a file that changed
// since).
namespace marlix::imaging {

class VipsSession {
 public:
  VipsSession();
  // libvips cannot be restarted within a process, so the session never shuts it down.
  ~VipsSession() = default;
  VipsSession(const VipsSession&) = delete;
  VipsSession& operator=(const VipsSession&) = delete;
};

}  // namespace marlix::imaging
