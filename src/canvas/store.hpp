#pragma once
// Canvas documents as files in the canvas data folder, one per canvas, with a save history of the older versions.
// Every document is written by `save_canvas_document` (or, after a node run, `save_canvas_after_change`), both under
// the canvas's lock.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "canvas/document.hpp"
#include "canvas/layout.hpp"
#include "canvas/locks.hpp"
#include "support/result.hpp"

namespace marlix::canvas {

namespace fs = std::filesystem;

inline constexpr std::size_t kCanvasHistoryLimit = 20;

struct CanvasDocSummary {
  std::string id;
  std::string title;
  std::string updated_at;
};

// The stored file's whole text, unparsed. Errors: the id check's, "画布文档不存在: {id}",
// "读取画布文档失败 {id}: {system text}".
Result<std::string> read_canvas_doc_text(const fs::path& dir, std::string_view id);

// The save history of a canvas, oldest first, unvalidated; no file is an empty list.
Result<std::vector<CanvasDocument>> read_canvas_history(const fs::path& dir, std::string_view id);

// A document as a save stored it; it stays as it is (the next save keeps a layout of its own).
using SavedCanvas = std::shared_ptr<const CanvasLayout>;

// Parses and checks `text`, stamps it with `time` (created_at only when blank), snapshots the stored version into
// the history when nodes, edges or title changed, then replaces ID.json through ID.pending. Answers the saved
// document (compact_text gives it as the reply's JSON text, document_of as records).
Result<SavedCanvas> save_canvas_document(CanvasLocks& locks, const fs::path& dir, std::string text,
                                         std::string_view time);

// Reads what the first save of a canvas after a start would read of its files (the stored document taken apart, the
// canvas's index), so that that save costs what a later one does. The page saves only what it loaded: its load calls
// this, off its reply. Reads only; whatever fails is left for the save to meet.
void prepare_canvas_save(CanvasSlot& slot, const fs::path& dir, std::string_view id);

// The save at the end of a node run. Under the canvas's lock it re-reads the stored document and, when that still
// parses and `usable` accepts it, applies `change` to it, so a page save made while the run was under way is kept;
// otherwise `change` goes onto `own` (the copy the run read at its start). Then it saves as above.
Status save_canvas_after_change(CanvasLocks& locks, const fs::path& dir, CanvasDocument own,
                                const std::function<bool(const CanvasDocument&)>& usable,
                                const std::function<void(CanvasDocument&)>& change, std::string_view time);

// The readable, valid documents of the folder, newest `updated_at` first; ties keep file-name order.
Result<std::vector<CanvasDocSummary>> list_canvas_docs(const fs::path& dir);

// Removes ID.json only; history, masks and results stay.
Status delete_canvas_doc(CanvasLocks& locks, const fs::path& dir, std::string_view id);

// The compact JSON text of one history entry.
std::string canvas_history_entry_text(const CanvasDocument& doc);

}  // namespace marlix::canvas
