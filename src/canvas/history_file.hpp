#pragma once
// The history file written from byte ranges: a save keeps the entries it does not drop as they stand in the old
// file (or as it holds them in memory), copied, and writes only the new one; where each entry lies is known from the
// writing (canvas_index.hpp keeps it across starts).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "canvas/own_files.hpp"
#include "support/result.hpp"

namespace marlix::canvas {

// Where the entries of a history file end: the file is "[" + entries joined by "," + "]", entry i running from
// start(i) (1 for the first, ends[i-1] + 1 for the others) to ends[i].
struct HistoryIndex {
  std::vector<std::uint64_t> ends;

  std::uint64_t start(std::size_t i) const { return i == 0 ? 1 : ends[i - 1] + 1; }
  // Whether the entries fit a file of `size` bytes, each holding something.
  bool fits(std::uint64_t size) const;
};

// The entries a new history file keeps, oldest first: the last ones of an indexed old file, as they stand in it, or
// texts.
struct KeptEntries {
  const OpenFile* file = nullptr;
  const HistoryIndex* index = nullptr;  // with `file`: all its entries are there to keep
  std::vector<std::string_view> texts;  // without `file`
};

// Writes the history file `name` in `versions`: the kept entries and then the new one, whose text is the pieces of
// `entry` in order, the oldest left out so that at most `limit` remain, and closes it. Answers where its entries lie.
// Error: the system's text.
Result<HistoryIndex> write_history_file(const FolderHandle& versions, std::string_view name, const KeptEntries& kept,
                                        const std::vector<std::string_view>& entry, std::size_t limit);

}  // namespace marlix::canvas
