#pragma once
// What a save keeps of a canvas between saves, in the canvas's slot of CanvasLocks.
#include <memory>
#include <optional>

#include "canvas/canvas_index.hpp"
#include "canvas/history_file.hpp"
#include "canvas/layout.hpp"
#include "canvas/own_files.hpp"

namespace marlix::canvas {

// What this process last wrote or read for one canvas, so that a save whose files are still those need not read
// and check them again. Only read or changed while the canvas's lock is held; a file whose stamp differs is read
// afresh.
struct CanvasFileCache {
  std::shared_ptr<const CanvasLayout> stored;  // ID.json as last written or read
  std::optional<FileStamp> stored_stamp;
  std::optional<HistoryIndex> history;  // versions/ID.json as last written or read
  std::optional<FileStamp> history_stamp;
  // versions/ID.index as last written, or read by the first save after a start.
  std::optional<CanvasIndex> index;
  bool index_read = false;
};

}  // namespace marlix::canvas
