/*
 * Writes a new history file in one pass and works out where each entry ends on the way, so the
 * index it answers needs no reading back. Kept entries come either as one byte range of an indexed
 * old file or as texts in memory; both ways then share the code that adds the new entry and closes
 * the list.
 */
#include "canvas/history_file.hpp"

#include <algorithm>

namespace marlix::canvas {
bool HistoryIndex::fits(std::uint64_t size) const {
  const std::uint64_t last_end = ends.empty() ? 1 : ends.back();
  // One byte, the "]", follows the last entry, so an empty "[]" gives 1 + 1 = 2.
  if (last_end + 1 != size) return false;
  for (std::size_t i = 0; i < ends.size(); ++i) {
    if (ends[i] <= start(i)) return false;
  }
  return true;
}

Result<HistoryIndex> write_history_file(const FolderHandle& versions, std::string_view name, const KeptEntries& kept,
                                        const std::vector<std::string_view>& entry, std::size_t limit) {
  const std::size_t old_count = kept.file ? kept.index->ends.size() : kept.texts.size();
  // One place is left for the new entry, so `limit` must be at least 1. With 5 old entries and a
  // limit of 3, keep is 2 and first is 3.
  const std::size_t keep = std::min(old_count, limit - 1);
  const std::size_t first = old_count - keep;

  auto file = NewFile::create(versions, name);
  if (!file) return fail(file.error());
  HistoryIndex index;
  std::uint64_t at = 1;  // after "["
  // A first entry of 4 bytes ends at 5; after its comma the next one starts at 6.
  const auto ended = [&](std::uint64_t length) {
    at += length;
    index.ends.push_back(at);
    ++at;  // the "," or "]" after it
  };
  file->add("[");
  if (kept.file && keep > 0) {
    // The kept entries stand together in the old file, with their commas.
    const std::uint64_t from = kept.index->start(first);
    file->copy(kept.file->fd.fd(), from, kept.index->ends.back() - from);
    for (std::size_t i = first; i < old_count; ++i) ended(kept.index->ends[i] - kept.index->start(i));
  }
  std::vector<std::string_view> rest;
  rest.reserve(2 * (old_count - first) + entry.size() + 2);
  for (std::size_t i = first; !kept.file && i < old_count; ++i) {
    rest.push_back(kept.texts[i]);
    rest.emplace_back(",");
    ended(kept.texts[i].size());
  }
  if (kept.file && keep > 0) rest.emplace_back(",");
  std::uint64_t entry_size = 0;
  for (const auto piece : entry) {
    entry_size += piece.size();
    rest.push_back(piece);
  }
  ended(entry_size);
  rest.emplace_back("]");
  file->add_all(rest);
  const Status st = file->close();
  if (!st) return fail(st.error());
  return index;
}

}  // namespace marlix::canvas
