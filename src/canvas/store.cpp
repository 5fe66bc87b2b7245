#include "canvas/store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "canvas/canvas_index.hpp"
#include "canvas/document_text.hpp"
#include "canvas/file_cache.hpp"
#include "canvas/history_file.hpp"
#include "canvas/history_text.hpp"
#include "canvas/ids.hpp"
#include "canvas/layout_reader.hpp"
#include "canvas/own_files.hpp"
#include "canvas/validation.hpp"
#include "json/record.hpp"
#include "support/os_error.hpp"
#include "support/sorting.hpp"
#include "support/text.hpp"

namespace marlix::canvas {
namespace {

constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

bool attributes_readable(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// The whole file as UTF-8 text; the bare system text (or the UTF-8 text) on failure.
Result<std::string> read_utf8_file(const fs::path& p) {
  auto bytes = read_whole_file(p);
  if (!bytes) return fail(bytes.error());
  if (!text::is_valid_utf8(*bytes)) return fail(std::string(kNotUtf8));
  return bytes;
}

fs::path history_path(const fs::path& dir, std::string_view id) {
  return dir / "versions" / (std::string(id) + ".json");
}

// The folders a save writes in: the data folder, and its history folder once a step has opened it.
struct SaveFolders {
  FolderHandle data;
  std::optional<FolderHandle> versions;
};

CanvasFileCache& cache_of(CanvasSlot& slot) {
  if (!slot.cache) slot.cache = std::make_shared<CanvasFileCache>();
  return *slot.cache;
}

// The index of the canvas's files, read once after a start.
const CanvasIndex* known_index(CanvasFileCache& cache, const fs::path& dir, std::string_view id) {
  if (!cache.index_read) {
    cache.index_read = true;
    auto data = open_data_folder(dir);
    auto versions = data ? open_folder(*data, "versions") : fail(data.error());
    if (versions) cache.index = read_canvas_index(*versions, id);
  }
  return cache.index ? &*cache.index : nullptr;
}

// The stored document as this save finds it: from the cache while the file is the one this process last wrote or
// read; a file this store wrote taken apart; any other read and checked. None when there is no readable, valid
// stored document.
std::shared_ptr<const CanvasLayout> stored_layout(CanvasFileCache& cache, const fs::path& dir, std::string_view id) {
  const fs::path path = dir / (std::string(id) + ".json");
  // The file as this process left it is known by its status alone.
  if (cache.stored && cache.stored_stamp && stamp_of(path) == cache.stored_stamp) return cache.stored;
  auto file = open_whole_file(path);
  cache.stored.reset();
  cache.stored_stamp.reset();
  if (!file) return nullptr;
  auto text = read_open_file(*file);
  if (!text) return nullptr;
  auto owned = std::make_shared<const std::string>(std::move(*text));
  std::optional<CanvasLayout> layout;
  const CanvasIndex* index = known_index(cache, dir, id);
  if (index && index->document == identity_of(file->stamp)) layout = read_store_layout(owned);
  if (!layout) {
    if (!text::is_valid_utf8(*owned)) return nullptr;
    auto doc = parse_canvas_document(*owned);
    if (!doc) return nullptr;
    layout = layout_of(std::move(*doc));
  }
  cache.stored = std::make_shared<const CanvasLayout>(std::move(*layout));
  cache.stored_stamp = file->stamp;
  return cache.stored;
}

// The history file as a save finds it: opened, and read when small enough to hold (`bytes` is empty when it is not,
// or when it holds fewer bytes than its size said).
struct OldHistory {
  OpenFile file;
  std::shared_ptr<const char[]> bytes;
};

// None when there is no history file. Error: the system's text.
Result<std::optional<OldHistory>> open_old_history(const fs::path& path) {
  if (!attributes_readable(path)) return std::nullopt;
  auto file = open_whole_file(path);
  if (!file) return fail(file.error());
  OldHistory old{std::move(*file), nullptr};
  if (static_cast<std::uint64_t>(old.file.stamp.size) <= kHeldHistoryBytes) {
    auto bytes = read_open_bytes(old.file);
    if (!bytes) return fail(bytes.error());
    if (*bytes) old.bytes = std::move(**bytes);
  }
  return old;
}

// The entries of the old history a save keeps: held in memory, or, too large to hold, in the old file (`file`, with
// `index` saying where they lie) to be copied from it.
struct OldEntries {
  std::vector<HeldEntry> held;
  std::optional<OpenFile> file;
  std::optional<HistoryIndex> index;
};

// The entries of a history file's text, which `owner` keeps: taken apart when in the store's own form (its UTF-8
// checked as it goes), else read and checked and written afresh, not compacted: a file written by hand or by an
// older build may hold unknown keys, another key order or other number forms, which the history never does.
Result<std::vector<HeldEntry>> entries_of_text(std::shared_ptr<const void> owner, std::string_view text) {
  std::vector<HeldEntry> held;
  if (auto taken = canonical_history_entries(text)) {
    for (const auto entry : *taken) held.push_back({owner, entry});
    return held;
  }
  if (!text::is_valid_utf8(text)) return fail(std::string(kNotUtf8));
  auto list = json::read_whole<std::vector<CanvasDocument>>(text);
  if (!list) return fail("读取画布历史失败: " + list.error());
  auto rewritten = std::make_shared<std::vector<std::string>>();
  for (const auto& entry : *list) rewritten->push_back(canvas_history_entry_text(entry));
  for (const auto& entry : *rewritten) held.push_back({rewritten, entry});
  return held;
}

// From memory while the file is the one this store last wrote; else from the old file as it stands when this store
// wrote it (the cache or the canvas's index says where they lie), read, or left in the file when too large to hold;
// else from its text read and checked.
Result<OldEntries> old_history_entries(CanvasFileCache& cache, const fs::path& dir, std::string_view id) {
  const fs::path path = history_path(dir, id);
  OldEntries old;
  if (!cache.history_entries.empty() && cache.history_stamp && stamp_of(path) == cache.history_stamp) {
    old.held = std::move(cache.history_entries);
    return old;
  }
  auto opened = open_old_history(path);
  if (!opened) return fail(opened.error());
  if (!*opened) return old;
  const FileStamp stamp = (*opened)->file.stamp;
  const std::shared_ptr<const char[]> bytes = std::move((*opened)->bytes);
  const CanvasIndex* known = known_index(cache, dir, id);
  std::optional<HistoryIndex> index;
  if (cache.history && cache.history_stamp == stamp) {
    index = cache.history;
  } else if (known && known->history == identity_of(stamp) &&
             known->entries.fits(static_cast<std::uint64_t>(stamp.size))) {
    index = known->entries;
  }
  if (index && !bytes) {
    old.file = std::move((*opened)->file);
    old.index = std::move(index);
  } else if (index) {
    for (std::size_t i = 0; i < index->ends.size(); ++i) {
      old.held.push_back({bytes, std::string_view(bytes.get() + index->start(i), index->ends[i] - index->start(i))});
    }
  } else if (bytes) {
    auto held = entries_of_text(bytes, std::string_view(bytes.get(), static_cast<std::size_t>(stamp.size)));
    if (!held) return fail(held.error());
    old.held = std::move(*held);
  } else {
    auto read = read_open_file((*opened)->file);
    if (!read) return fail(read.error());
    auto whole = std::make_shared<const std::string>(std::move(*read));
    auto held = entries_of_text(whole, *whole);
    if (!held) return fail(held.error());
    old.held = std::move(*held);
  }
  return old;
}

// The history step: the stored version appended to the history file, after the entries kept of the old one. What
// the file then holds stays in memory for the next save while it fits.
Status append_canvas_history(CanvasFileCache& cache, SaveFolders& folders, const fs::path& dir, std::string_view id,
                             const CanvasLayout& stored) {
  auto old = old_history_entries(cache, dir, id);
  if (!old) return fail(old.error());
  cache.history.reset();
  cache.history_stamp.reset();
  cache.history_entries.clear();

  if (!folders.versions) {
    auto versions = open_own_folder(folders.data, "versions");
    if (!versions) return fail(versions.error());
    folders.versions = std::move(*versions);
  }
  const FolderHandle& versions = *folders.versions;
  if (auto st = check_canvas_id(id); !st) return st;
  const std::string name = std::string(id) + ".json";
  const std::string temporary = name + ".tmp";
  KeptEntries kept;
  if (old->file) {
    kept.file = &*old->file;
    kept.index = &*old->index;
  } else {
    for (const auto& entry : old->held) kept.texts.push_back(entry.text);
  }
  const auto entry = std::make_shared<const std::string>(compact_text(stored));
  auto written = write_history_file(versions, temporary, kept, {*entry}, kCanvasHistoryLimit);
  Status st = written ? rename_in(versions, temporary, name) : fail(written.error());
  if (!st) {
    remove_in(versions, temporary);
    return fail("保存历史版本失败: " + st.error());
  }
  cache.history = std::move(*written);
  cache.history_stamp = stamp_of(history_path(dir, id));
  // Held under the rule a first save reads the file by: its size.
  if (!old->file && cache.history_stamp && static_cast<std::uint64_t>(cache.history_stamp->size) <= kHeldHistoryBytes) {
    // The file holds the new entry after the last of the old ones the writer kept.
    std::vector<HeldEntry>& held = old->held;
    held.erase(held.begin(), held.end() - static_cast<std::ptrdiff_t>(cache.history->ends.size() - 1));
    held.push_back({entry, *entry});
    cache.history_entries = std::move(held);
  }
  return ok();
}

// ID.json through ID.pending.
Status write_document_file(const FolderHandle& data, const std::string& id, const CanvasLayout& layout) {
  const std::string pending = id + ".pending";
  DocumentFrame frame;
  if (auto st = write_new_file(data, pending, pretty_pieces(layout, frame)); !st) {
    return fail("写入画布文档失败: " + st.error());
  }
  if (auto renamed = rename_in(data, pending, id + ".json"); !renamed)
    return fail("保存画布文档失败: " + renamed.error());
  return ok();
}

// The index updated after a save: the document file as written, the history as last written. It stays beside the
// history, so a canvas without one has none.
void note_in_index(CanvasFileCache& cache, SaveFolders& folders, std::string_view id) {
  if (!folders.versions) {
    auto versions = open_folder(folders.data, "versions");
    if (!versions) return;
    folders.versions = std::move(*versions);
  }
  CanvasIndex index = cache.index.value_or(CanvasIndex{});
  index.document.reset();
  if (cache.stored_stamp) index.document = identity_of(*cache.stored_stamp);
  if (cache.history && cache.history_stamp) {
    index.history = identity_of(*cache.history_stamp);
    index.entries = *cache.history;
  }
  write_canvas_index(*folders.versions, id, index);
  cache.index = std::move(index);
  cache.index_read = true;
}

// The steps from the stamping on, with the canvas's lock held, `layout` checked and `stored` read under the lock.
Result<SavedCanvas> store_layout(CanvasFileCache& cache, const fs::path& dir, CanvasLayout layout,
                                 const std::shared_ptr<const CanvasLayout>& stored, std::string_view time) {
  CanvasDocument& head = layout.head;
  if (auto st = check_canvas_id(head.id); !st) return fail(st.error());
  if (text::is_blank(head.created_at)) head.created_at = std::string(time);
  head.updated_at = std::string(time);
  auto data = open_data_folder(dir);
  if (!data) return fail("写入画布文档失败: " + data.error());
  SaveFolders folders{std::move(*data), std::nullopt};
  if (stored && !(stored->head.title == head.title && same_records(*stored, layout))) {
    if (auto st = append_canvas_history(cache, folders, dir, head.id, *stored); !st) return fail(st.error());
  }
  const std::string id = head.id;
  auto saved = std::make_shared<const CanvasLayout>(std::move(layout));
  if (auto st = write_document_file(folders.data, id, *saved); !st) return fail(st.error());
  cache.stored = saved;
  cache.stored_stamp = stamp_of(dir / (id + ".json"));
  note_in_index(cache, folders, id);
  return saved;
}

// Whether `layout` holds exactly the records of `stored`, which passed the checks, in the same order: then only its
// own fields are left to check.
bool holds_stored_records(const CanvasLayout& layout, const CanvasLayout& stored) {
  const auto same = [](const auto& a, const auto& b) {
    return a == b || (a->records.size() == b->records.size() &&
                      std::equal(a->records.begin(), a->records.end(), b->records.begin(),
                                 [](const auto& x, const auto& y) { return x.facts == y.facts; }));
  };
  return same(layout.nodes, stored.nodes) && same(layout.edges, stored.edges);
}

// The save of a text whose id is not found among its first keys: read and checked first, then saved under its
// canvas's lock.
Result<SavedCanvas> save_read_document(CanvasLocks& locks, const fs::path& dir, const std::string& text,
                                       std::string_view time) {
  auto doc = parse_canvas_document(text);
  if (!doc) return fail(doc.error());
  if (auto st = check_canvas_id(doc->id); !st) return fail(st.error());
  const auto slot = locks.slot(doc->id);
  std::lock_guard lock(slot->mutex);
  CanvasFileCache& cache = cache_of(*slot);
  const auto stored = stored_layout(cache, dir, doc->id);
  return store_layout(cache, dir, layout_of(std::move(*doc)), stored, time);
}

}  // namespace

std::string canvas_history_entry_text(const CanvasDocument& doc) {
  return write_canvas_document_text(doc, false);
}

Result<std::string> read_canvas_doc_text(const fs::path& dir, std::string_view id) {
  auto path = canvas_doc_path(dir, id);
  if (!path) return fail(path.error());
  if (!attributes_readable(*path)) return fail("画布文档不存在: " + std::string(id));
  auto text = read_utf8_file(*path);
  if (!text) return fail("读取画布文档失败 " + std::string(id) + ": " + text.error());
  return text;
}

Result<std::vector<CanvasDocument>> read_canvas_history(const fs::path& dir, std::string_view id) {
  if (auto st = check_canvas_id(id); !st) return fail(st.error());
  const fs::path path = history_path(dir, id);
  if (!attributes_readable(path)) return std::vector<CanvasDocument>{};
  auto text = read_utf8_file(path);
  if (!text) return fail(text.error());
  auto list = json::read_whole<std::vector<CanvasDocument>>(*text);
  if (!list) return fail("读取画布历史失败: " + list.error());
  return list;
}

void prepare_canvas_save(CanvasSlot& slot, const fs::path& dir, std::string_view id) {
  if (!check_canvas_id(id)) return;
  std::lock_guard lock(slot.mutex);
  (void)stored_layout(cache_of(slot), dir, id);
}

Result<SavedCanvas> save_canvas_document(CanvasLocks& locks, const fs::path& dir, std::string text,
                                         std::string_view time) {
  auto owned = std::make_shared<const std::string>(std::move(text));
  // The lock is taken before the text is read, so that the records of the stored version are met again as it is
  // read; the id is taken from among the first keys, where the page and this store write it.
  const auto id = leading_canvas_id(*owned);
  if (!id || !check_canvas_id(*id)) return save_read_document(locks, dir, *owned, time);
  const auto slot = locks.slot(*id);
  std::unique_lock lock(slot->mutex);
  CanvasFileCache& cache = cache_of(*slot);
  const auto stored = stored_layout(cache, dir, *id);
  auto layout = read_page_layout(*owned, stored.get());
  if (!layout) {
    // The full reader's fault, or the document it reads.
    auto doc = parse_canvas_document(*owned);
    if (!doc) return fail(doc.error());
    layout = layout_of(std::move(*doc));
  } else if (stored && holds_stored_records(*layout, *stored)) {
    if (auto st = validate_canvas_parts(layout->head.v, layout->head.id, {}, {}); !st) return fail(st.error());
  } else if (auto st = validate_layout(*layout); !st) {
    return fail(st.error());
  }
  if (layout->head.id != *id) {
    lock.unlock();
    return save_read_document(locks, dir, *owned, time);
  }
  return store_layout(cache, dir, std::move(*layout), stored, time);
}

Status save_canvas_after_change(CanvasLocks& locks, const fs::path& dir, CanvasDocument own,
                                const std::function<bool(const CanvasDocument&)>& usable,
                                const std::function<void(CanvasDocument&)>& change, std::string_view time) {
  if (auto st = check_canvas_id(own.id); !st) return fail(st.error());
  const auto slot = locks.slot(own.id);
  std::lock_guard lock(slot->mutex);
  CanvasFileCache& cache = cache_of(*slot);
  const auto stored = stored_layout(cache, dir, own.id);
  std::optional<CanvasDocument> stored_doc;
  if (stored) {
    if (auto doc = document_of(*stored)) stored_doc = std::move(*doc);
  }
  CanvasDocument doc =
      (stored_doc && stored_doc->id == own.id && usable(*stored_doc)) ? std::move(*stored_doc) : std::move(own);
  change(doc);
  if (auto st = validate_canvas_document(doc); !st) return fail(st.error());
  auto saved = store_layout(cache, dir, layout_of(std::move(doc)), stored, time);
  if (!saved) return fail(saved.error());
  return ok();
}

Result<std::vector<CanvasDocSummary>> list_canvas_docs(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail("读取画布目录失败: " + os_error_text(ec));
  std::vector<fs::path> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path());
  }
  if (ec) return fail("读取画布目录失败: " + os_error_text(ec));
  // The file system lists in no useful order; the name order makes ties of `updated_at` come out the same always.
  std::sort(names.begin(), names.end());
  std::vector<CanvasDocSummary> out;
  for (const auto& p : names) {
    if (p.extension() != ".json") continue;
    auto text = read_utf8_file(p);
    if (!text) continue;
    auto doc = parse_canvas_document(*text);
    if (!doc) continue;
    out.push_back({doc->id, doc->title, doc->updated_at});
  }
  sorting::sort_canvas_summaries(out);
  return out;
}

Status delete_canvas_doc(CanvasLocks& locks, const fs::path& dir, std::string_view id) {
  auto path = canvas_doc_path(dir, id);
  if (!path) return fail(path.error());
  const auto slot = locks.slot(id);
  std::lock_guard lock(slot->mutex);
  if (!attributes_readable(*path)) return fail("画布文档不存在: " + std::string(id));
  if (::unlink(path->c_str()) != 0) return fail("删除画布文档失败 " + std::string(id) + ": " + last_os_error_text());
  if (slot->cache) {
    slot->cache->stored.reset();
    slot->cache->stored_stamp.reset();
  }
  return ok();
}

}  // namespace marlix::canvas
