#pragma once
// One lock per canvas id: every save and delete of a canvas holds it, so the page's autosave (on the event loop)
// and the save at the end of a node run (on the blocking pool) never interleave their reads and writes of the
// document and its history. It is only ever held by synchronous code, never across a co_await.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace marlix::canvas {

// What the store keeps of a canvas between its saves (canvas/file_cache.hpp); made by the first save, and only read
// or changed while the canvas's lock is held.
struct CanvasFileCache;

struct CanvasSlot {
  std::mutex mutex;
  std::shared_ptr<CanvasFileCache> cache;
};

class CanvasLocks {
 public:
  // The slot of a canvas id; slots live as long as the table.
  std::shared_ptr<CanvasSlot> slot(std::string_view id) {
    std::lock_guard lock(mutex_);
    auto& s = slots_[std::string(id)];
    if (!s) s = std::make_shared<CanvasSlot>();
    return s;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<CanvasSlot>> slots_;
};

}  // namespace marlix::canvas
