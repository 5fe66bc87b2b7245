#pragma once
// Files that move in and out of the canvas data folder: painted masks in, documents and run results out.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "canvas/document.hpp"
#include "support/result.hpp"

namespace marlix::canvas {

namespace fs = std::filesystem;

inline constexpr std::string_view kMaskDataUrlPrefix = "data:image/png;base64,";
inline constexpr std::size_t kMaxMaskBytes = std::size_t{32} * 1024 * 1024;

// The PNG bytes of a mask data URL. Errors: "蒙版必须为 PNG", the Base64 decoder's texts, "蒙版格式或大小无效".
Result<std::string> decode_mask_data_url(std::string_view data_url);

// Writes the decoded mask as inputs/{canvas id}/mask-{ns}.png, created exclusively: a name already taken (two saves
// in one clock tick) moves on to the next number. Answers the path as text.
Result<std::string> save_canvas_mask(const fs::path& data_dir, std::string_view canvas_id, std::string_view png,
                                     std::chrono::system_clock::time_point now);

// Copies the stored ID.json byte for byte to {dir}/{id}.json, replacing a file of that name.
Result<std::string> export_canvas_doc(const fs::path& data_dir, std::string_view id, std::string_view dir);

// The distinct non-blank params "result_path" of the nodes, in node order.
std::vector<std::string> canvas_result_sources(const CanvasDocument& doc);

// Copies every result file into `dir`; a name that is taken becomes "{stem}_{n}.{ext}" (or "{stem}_{n}"), n from
// 2. Each copy is created exclusively, so nothing that exists in `dir` is ever overwritten. Stops at the first
// source that cannot be copied; the copies made before it stay.
Result<std::vector<std::string>> export_canvas_results(const CanvasDocument& doc, std::string_view dir);

}  // namespace marlix::canvas
