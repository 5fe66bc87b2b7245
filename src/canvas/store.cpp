#include "canvas/store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "canvas/document_text.hpp"
#include "canvas/history_text.hpp"
#include "canvas/ids.hpp"
#include "canvas/own_files.hpp"
#include "canvas/validation.hpp"
#include "json/record.hpp"
#include "support/files.hpp"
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

std::optional<FileStamp> stamp_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::int64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                   static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

// The whole file as UTF-8 text; the bare system text (or the UTF-8 text) on failure.
Result<std::string> read_utf8_file(const fs::path& p) {
  auto bytes = read_whole_file(p);
  if (!bytes) return fail(bytes.error());
  if (!text::is_valid_utf8(*bytes)) return fail(std::string(kNotUtf8));
  return bytes;
}

// JSON values compared by content: objects by their keys and values whatever their order.
bool same_json(const json::Value& a, const json::Value& b) {
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      const auto other = b.find(it.key());
      if (other == b.end() || !same_json(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_json(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

bool same_node(const CanvasNode& a, const CanvasNode& b) {
  if (a.id != b.id || a.kind != b.kind) return false;
  if (a.position.x != b.position.x || a.position.y != b.position.y) return false;
  if (a.size.has_value() != b.size.has_value()) return false;
  if (a.size && (a.size->width != b.size->width || a.size->height != b.size->height)) return false;
  return same_json(a.params, b.params);
}

bool same_edge(const CanvasEdge& a, const CanvasEdge& b) {
  return a.id == b.id && a.from.node == b.from.node && a.from.port == b.from.port && a.to.node == b.to.node &&
         a.to.port == b.to.port;
}

fs::path history_path(const fs::path& dir, std::string_view id) {
  return dir / "versions" / (std::string(id) + ".json");
}

// The stored document as this save finds it: through the cache when the file still holds the bytes this process
// wrote, else read and parsed. None when there is no readable, valid stored document.
const CanvasDocument* stored_document(CanvasFileCache& cache, const fs::path& path) {
  const auto stamp = stamp_of(path);
  if (!stamp) return nullptr;
  if (cache.doc && cache.doc_text && cache.doc_stamp == stamp) return &*cache.doc;
  auto text = read_utf8_file(path);
  if (!text) return nullptr;
  if (cache.doc_text && cache.doc && *cache.doc_text == *text) {
    cache.doc_stamp = stamp;
    return &*cache.doc;
  }
  auto doc = parse_canvas_document(*text);
  if (!doc) {
    cache.doc_text.reset();
    cache.doc.reset();
    cache.doc_stamp.reset();
    return nullptr;
  }
  cache.doc_text = std::move(*text);
  cache.doc = std::move(*doc);
  cache.doc_stamp = stamp;
  return &*cache.doc;
}

// Whether `text` is exactly the history file made of these entries.
bool is_joined(const std::deque<HistoryEntryText>& entries, std::string_view text) {
  if (text.empty() || text.front() != '[') return false;
  std::size_t at = 1;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) {
      if (at >= text.size() || text[at] != ',') return false;
      ++at;
    }
    const std::string_view entry = entries[i].text;
    if (text.substr(at, entry.size()) != entry) return false;
    at += entry.size();
  }
  return text.substr(at) == "]";
}

// The history step: appends the stored version when the new document changes its nodes, edges or title.
Status append_canvas_history(CanvasFileCache& cache, const FolderHandle& data, const fs::path& dir, std::string_view id,
                             const CanvasDocument* stored, const CanvasDocument& doc) {
  if (!stored || same_canvas_content(*stored, doc)) return ok();

  // The entries as texts; the file this process wrote last is neither read nor parsed again, and a file in the
  // form this store writes is only taken apart.
  const fs::path path = history_path(dir, id);
  std::deque<HistoryEntryText> entries;
  std::optional<std::deque<HistoryEntryText>> cached = std::move(cache.history);
  cache.history.reset();
  if (const auto stamp = stamp_of(path); stamp && cached && cache.history_stamp == stamp) {
    entries = std::move(*cached);
  } else if (stamp) {
    // The two quick ways check the UTF-8 on their way: the bytes this process wrote, or the store's own form,
    // whose entries stay stretches of the text read.
    auto read = read_whole_file(path);
    if (!read) return fail(read.error());
    const auto text = std::make_shared<const std::string>(std::move(*read));
    if (cached && is_joined(*cached, *text)) {
      entries = std::move(*cached);
    } else if (const auto taken = canonical_history_entries(*text)) {
      for (const auto entry : *taken) entries.push_back({text, entry});
    } else {
      if (!text::is_valid_utf8(*text)) return fail(std::string(kNotUtf8));
      auto list = json::read_whole<std::vector<CanvasDocument>>(*text);
      if (!list) return fail("读取画布历史失败: " + list.error());
      for (const auto& entry : *list) entries.push_back(HistoryEntryText::own(canvas_history_entry_text(entry)));
    }
  }
  // The stored version written afresh, not its file's text compacted: a file that was written by hand or by an
  // older build may hold unknown keys, another key order or other number forms, which the history never does.
  entries.push_back(HistoryEntryText::own(canvas_history_entry_text(*stored)));
  while (entries.size() > kCanvasHistoryLimit) entries.pop_front();

  auto versions = open_own_folder(data, "versions");
  if (!versions) return fail(versions.error());
  if (auto st = check_canvas_id(id); !st) return st;
  // "[" + the entries joined by "," + "]", written piece by piece: the text is never put together in memory.
  std::vector<std::string_view> pieces;
  pieces.reserve(entries.size() * 2 + 1);
  pieces.emplace_back("[");
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) pieces.emplace_back(",");
    pieces.emplace_back(entries[i].text);
  }
  pieces.emplace_back("]");
  const std::string name = std::string(id) + ".json";
  const std::string temporary = name + ".tmp";
  Status written = write_new_file(*versions, temporary, pieces);
  if (written) written = rename_in(*versions, temporary, name);
  if (!written) {
    remove_in(*versions, temporary);
    return fail("保存历史版本失败: " + written.error());
  }
  cache.history = std::move(entries);
  cache.history_stamp = stamp_of(path);
  return ok();
}

// Whether the document handed to a save has passed the checks already: the stamping changes nothing they look at.
enum class Checked { Yes, No };

// Steps from the stamping on, with the canvas's lock held and `stored` read under it.
Result<CanvasDocument> save_locked(CanvasFileCache& cache, const fs::path& dir, CanvasDocument doc,
                                   const CanvasDocument* stored, std::string_view time, Checked checked) {
  if (auto st = check_canvas_id(doc.id); !st) return fail(st.error());
  if (text::is_blank(doc.created_at)) doc.created_at = std::string(time);
  doc.updated_at = std::string(time);
  auto text = checked == Checked::Yes ? write_canvas_document(doc) : serialize_canvas_document(doc);
  if (!text) return fail(text.error());
  auto data = open_data_folder(dir);
  if (!data) return fail("写入画布文档失败: " + data.error());
  const fs::path path = dir / (doc.id + ".json");
  if (auto st = append_canvas_history(cache, *data, dir, doc.id, stored, doc); !st) return fail(st.error());
  const std::string pending = doc.id + ".pending";
  if (auto st = write_new_file(*data, pending, {*text}); !st) return fail("写入画布文档失败: " + st.error());
  if (auto st = rename_in(*data, pending, doc.id + ".json"); !st) return fail("保存画布文档失败: " + st.error());
  cache.doc_text = std::move(*text);
  cache.doc = doc;
  cache.doc_stamp = stamp_of(path);
  return doc;
}

}  // namespace

bool same_canvas_content(const CanvasDocument& a, const CanvasDocument& b) {
  if (a.nodes.size() != b.nodes.size() || a.edges.size() != b.edges.size()) return false;
  for (std::size_t i = 0; i < a.nodes.size(); ++i) {
    if (!same_node(a.nodes[i], b.nodes[i])) return false;
  }
  for (std::size_t i = 0; i < a.edges.size(); ++i) {
    if (!same_edge(a.edges[i], b.edges[i])) return false;
  }
  return a.title == b.title;
}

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

Result<CanvasDocument> save_canvas_document(CanvasLocks& locks, const fs::path& dir, std::string_view text,
                                            std::string_view time) {
  auto doc = parse_canvas_document(text);
  if (!doc) return fail(doc.error());
  if (auto st = check_canvas_id(doc->id); !st) return fail(st.error());
  const auto slot = locks.slot(doc->id);
  std::lock_guard lock(slot->mutex);
  // `stored` may point into the cache; save_locked replaces the cache only after its last use.
  const CanvasDocument* stored = stored_document(slot->cache, dir / (doc->id + ".json"));
  return save_locked(slot->cache, dir, std::move(*doc), stored, time, Checked::Yes);
}

Status save_canvas_after_change(CanvasLocks& locks, const fs::path& dir, CanvasDocument own,
                                const std::function<bool(const CanvasDocument&)>& usable,
                                const std::function<void(CanvasDocument&)>& change, std::string_view time) {
  if (auto st = check_canvas_id(own.id); !st) return fail(st.error());
  const auto slot = locks.slot(own.id);
  std::lock_guard lock(slot->mutex);
  const CanvasDocument* stored = stored_document(slot->cache, dir / (own.id + ".json"));
  CanvasDocument doc = (stored && stored->id == own.id && usable(*stored)) ? CanvasDocument(*stored) : std::move(own);
  change(doc);
  auto saved = save_locked(slot->cache, dir, std::move(doc), stored, time, Checked::No);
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
  slot->cache.doc_text.reset();
  slot->cache.doc.reset();
  slot->cache.doc_stamp.reset();
  return ok();
}

}  // namespace marlix::canvas
