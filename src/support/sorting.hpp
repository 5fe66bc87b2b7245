#pragma once
// The orders of every list the user sees. All sorts are stable: equal keys keep the order they were collected in.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/paths.hpp"

namespace marlix::sorting {

// Input images of a run without explicit inputs: path order.
inline void sort_input_paths(std::vector<std::filesystem::path>& paths) {
  std::stable_sort(paths.begin(), paths.end(), paths::path_less);
}

// Explicit inputs: path order, then absent URL before present, then URL bytes.
// E needs `path` (a path or a text) and `input_image_url` (optional text).
template <class E>
void sort_explicit_inputs(std::vector<E>& inputs) {
  std::stable_sort(inputs.begin(), inputs.end(), [](const E& a, const E& b) {
    const int c = paths::compare_paths(std::filesystem::path(a.path), std::filesystem::path(b.path));
    if (c != 0) return c < 0;
    return a.input_image_url < b.input_image_url;  // nullopt sorts first; strings by bytes
  });
}

struct DiagnosticsBundle {
  std::filesystem::path path;
  std::int64_t modified_ns = 0;  // last-write time
};

inline void sort_diagnostics_bundles(std::vector<DiagnosticsBundle>& bundles) {
  std::stable_sort(bundles.begin(), bundles.end(), [](const DiagnosticsBundle& a, const DiagnosticsBundle& b) {
    return a.modified_ns < b.modified_ns;
  });
}

// V needs `version`, `created_at` and `archived_path`.
template <class V>
void sort_image_versions(std::vector<V>& versions) {
  std::stable_sort(versions.begin(), versions.end(), [](const V& a, const V& b) { return a.version < b.version; });
}

template <class V>
void sort_found_image_versions(std::vector<V>& versions) {
  std::stable_sort(versions.begin(), versions.end(), [](const V& a, const V& b) {
    if (a.version != b.version) return a.version < b.version;
    if (a.created_at != b.created_at) return a.created_at < b.created_at;
    return a.archived_path < b.archived_path;
  });
}

inline void sort_video_versions(std::vector<std::pair<std::uint32_t, std::string>>& versions) {
  std::stable_sort(versions.begin(), versions.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

// S needs `updated_at`; newest first.
template <class S>
void sort_canvas_summaries(std::vector<S>& summaries) {
  std::stable_sort(summaries.begin(), summaries.end(),
                   [](const S& a, const S& b) { return b.updated_at < a.updated_at; });
}

}  // namespace marlix::sorting
