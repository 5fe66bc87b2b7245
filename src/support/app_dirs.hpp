#pragma once
// Where the application keeps its files on Linux: the XDG data and cache folders named after the application
// identifier, and the user's Documents folder.
#include <filesystem>
#include <optional>
#include <string_view>

namespace marlix {

struct AppDirs {
  std::optional<std::filesystem::path> data;       // roaming application data folder
  std::optional<std::filesystem::path> cache;      // local cache folder
  std::optional<std::filesystem::path> documents;  // the user's Documents folder
};

// From HOME, XDG_DATA_HOME, XDG_CACHE_HOME, XDG_CONFIG_HOME and the user-dirs file; relative XDG values are ignored
// as the XDG rules require.
AppDirs resolve_app_dirs(std::string_view identifier);

}  // namespace marlix
