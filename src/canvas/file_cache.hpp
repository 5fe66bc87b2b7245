#pragma once
// What a save keeps of a canvas between saves, in the canvas's slot of CanvasLocks.
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "canvas/canvas_index.hpp"
#include "canvas/history_file.hpp"
#include "canvas/layout.hpp"
#include "canvas/own_files.hpp"

namespace marlix::canvas {

// Up to this many bytes of a canvas's history (a few thousand nodes' worth) are kept in memory between saves.
inline constexpr std::size_t kHeldHistoryBytes = std::size_t{16} << 20;

// One entry of the history file as this process last wrote it, with whatever holds its bytes.
struct HeldEntry {
  std::shared_ptr<const void> owner;
  std::string_view text;
};

// What this process last wrote or read for one canvas, so that a save whose files are still those need not read
// and check them again. Only read or changed while the canvas's lock is held; a file whose stamp differs is read
// afresh.
struct CanvasFileCache {
  std::shared_ptr<const CanvasLayout> stored;  // ID.json as last written or read
  std::optional<FileStamp> stored_stamp;
  std::optional<HistoryIndex> history;  // versions/ID.json as last written or read
  std::optional<FileStamp> history_stamp;
  // The entries of that file, oldest first, while the file fits kHeldHistoryBytes (else empty): a save writes the
  // ones it keeps from here. Copying them from the file just written took up to twice a write from memory.
  std::vector<HeldEntry> history_entries;
  // versions/ID.index as last written, or read by the first save after a start.
  std::optional<CanvasIndex> index;
  bool index_read = false;
};

}  // namespace marlix::canvas
