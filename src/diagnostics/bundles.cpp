#include "diagnostics/bundles.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "support/files.hpp"
#include "support/paths.hpp"

namespace marlix::diagnostics {

namespace fs = std::filesystem;

bool is_diagnostics_bundle(const fs::directory_entry& entry) {
  const auto ext = paths::extension_of_name(entry.path().filename().native());
  return ext && *ext == "age";
}

std::vector<sorting::DiagnosticsBundle> collect_diagnostics_bundles(const std::vector<fs::directory_entry>& entries) {
  std::vector<sorting::DiagnosticsBundle> out;
  for (const auto& entry : entries) {
    if (!is_diagnostics_bundle(entry)) continue;
    // The entry's own time, as a listing reports it: a link is not followed.
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    const std::int64_t ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    out.push_back({entry.path(), ns});
  }
  return out;
}

void trim_diagnostics_bundles(const fs::path& dir, std::size_t keep) {
  auto entries = files::list_dir(dir);
  if (!entries) return;
  auto bundles = collect_diagnostics_bundles(*entries);
  sorting::sort_diagnostics_bundles(bundles);
  // unlink, not remove: a folder named like a bundle stays, as a file removal would leave it.
  for (std::size_t i = 0; i + keep < bundles.size(); ++i) ::unlink(bundles[i].path.c_str());
}

}  // namespace marlix::diagnostics
