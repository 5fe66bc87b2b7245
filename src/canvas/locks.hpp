#pragma once
// One lock per canvas id: every save and delete of a canvas holds it, so the page's autosave (on the event loop)
// and the save at the end of a node run (on the blocking pool) never interleave their reads and writes of the
// document and its history. It is only ever held by synchronous code, never across a co_await.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "canvas/document.hpp"

namespace marlix::canvas {

// Which file a path names and when it last changed: a file replaced or written by anyone else (even with the same
// size) differs in inode, size, or change time.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// One entry of a history file as text: its own string, or a stretch of the file text it was read with, which
// lives as long as any of its entries.
struct HistoryEntryText {
  std::shared_ptr<const std::string> source;
  std::string_view text;
  static HistoryEntryText own(std::string s) {
    auto source = std::make_shared<const std::string>(std::move(s));
    return {source, *source};
  }
};

// What this process last wrote for one canvas, so that a save whose files are still those it wrote need not read
// and parse them again. Only read or changed while the canvas's lock is held. A file whose stamp differs is read
// afresh (and still taken from here when its bytes turn out the same).
struct CanvasFileCache {
  std::optional<std::string> doc_text;  // ID.json as last written or read
  std::optional<CanvasDocument> doc;    // doc_text parsed
  std::optional<FileStamp> doc_stamp;
  // The entries of versions/ID.json as last written, oldest first; the file is "[" + them joined by "," + "]".
  std::optional<std::deque<HistoryEntryText>> history;
  std::optional<FileStamp> history_stamp;
};

struct CanvasSlot {
  std::mutex mutex;
  CanvasFileCache cache;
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
