#pragma once
// What the store knows of a canvas's files as it last wrote them, kept in versions/ID.index so that after a start the
// first save of a canvas finds it too: that the document file is the store's own writing of a checked document, and
// where the entries of the history file lie. The index is rewritten in place and carries its own checksum; a file
// that no longer is the one named there (another inode, size or modification time) is read and checked as any
// other, and so is everything when the index is missing, torn or of another form. It is a shortcut only: the
// document and its history read the same without it.
#include <cstdint>
#include <optional>
#include <string_view>

#include "canvas/history_file.hpp"
#include "canvas/own_files.hpp"

namespace marlix::canvas {

// A file as the index names it: the change time is left out, as a rename changes it.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};
FileIdentity identity_of(const FileStamp& stamp);

struct CanvasIndex {
  std::optional<FileIdentity> document;  // ID.json
  std::optional<FileIdentity> history;   // versions/ID.json
  HistoryIndex entries;                  // of the history file
};

// The index of canvas `id` in the folder `versions`; none when there is none that reads whole.
std::optional<CanvasIndex> read_canvas_index(const FolderHandle& versions, std::string_view id);

// Writes the index in place; a failure leaves it to be ignored (torn, or as it was).
void write_canvas_index(const FolderHandle& versions, std::string_view id, const CanvasIndex& index);

}  // namespace marlix::canvas
