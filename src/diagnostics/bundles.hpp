#pragma once
// Diagnostics bundles: entries of the diagnostics folder whose name has the extension "age" (exactly, lower case;
// files and folders alike). The folder keeps the twenty newest at each run start.
#include <cstddef>
#include <filesystem>
#include <vector>

#include "support/sorting.hpp"

namespace marlix::diagnostics {

inline constexpr std::size_t kKeptBundles = 20;

bool is_diagnostics_bundle(const std::filesystem::directory_entry& entry);

// The bundles among `entries` in listing order, each with its last-write time; entries whose time cannot be read
// are skipped.
std::vector<sorting::DiagnosticsBundle> collect_diagnostics_bundles(
    const std::vector<std::filesystem::directory_entry>& entries);

// Removes the oldest bundles of `dir` until at most `keep` remain. A bundle that cannot be removed stays on the
// disk but counts as removed; a folder that cannot be listed is left alone.
void trim_diagnostics_bundles(const std::filesystem::path& dir, std::size_t keep = kKeptBundles);

}  // namespace marlix::diagnostics
