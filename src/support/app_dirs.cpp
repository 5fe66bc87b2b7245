/*
 * Works out the data, cache and Documents folders from environment variables and the user-dirs
 * file. For data and cache the XDG variable is tried first and a fixed folder under HOME second; a
 * folder that neither gives is left unset. Nothing is created or checked for existence.
 */
#include "support/app_dirs.hpp"

#include <cstdlib>
#include <fstream>
#include <string>

namespace marlix {
namespace {

namespace fs = std::filesystem;

// Unset, empty and relative values are treated alike, those of HOME too, so no result depends on
// the current directory.
std::optional<fs::path> env_dir(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v || v[0] != '/') return std::nullopt;
  return fs::path(v);
}

std::optional<fs::path> home() {
  return env_dir("HOME");
}

std::optional<fs::path> base(const char* env, const char* under_home) {
  if (auto d = env_dir(env)) return d;
  if (auto h = home()) return *h / under_home;
  return std::nullopt;
}

// XDG_DOCUMENTS_DIR="$HOME/Dokumente" in user-dirs.dirs.
std::optional<fs::path> documents_from_user_dirs() {
  auto config = base("XDG_CONFIG_HOME", ".config");
  auto h = home();
  if (!config || !h) return std::nullopt;
  std::ifstream in(*config / "user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    const std::string key = "XDG_DOCUMENTS_DIR=";
    // The key must open the line, so a commented-out entry is passed over.
    if (line.rfind(key, 0) != 0) continue;
    std::string value = line.substr(key.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (value.rfind("$HOME", 0) == 0) {
      std::string rest = value.substr(5);
      // The slash must go, since joining a path with "/Dokumente" would drop the home part.
      // "$HOME/Dokumente" leaves "Dokumente" and gives /home/u/Dokumente.
      if (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
      // "$HOME/" alone means the desktop has no Documents folder of its own.
      if (rest.empty()) return std::nullopt;
      return *h / rest;
    }
    if (!value.empty() && value.front() == '/') return fs::path(value);
  }
  return std::nullopt;
}

}  // namespace

AppDirs resolve_app_dirs(std::string_view identifier) {
  AppDirs dirs;
  const std::string id(identifier);
  if (auto d = base("XDG_DATA_HOME", ".local/share")) dirs.data = *d / id;
  if (auto c = base("XDG_CACHE_HOME", ".cache")) dirs.cache = *c / id;
  // A missing or unusable user-dirs entry falls back to Documents under HOME.
  if (auto docs = documents_from_user_dirs()) {
    dirs.documents = *docs;
  } else if (auto h = home()) {
    dirs.documents = *h / "Documents";
  }
  return dirs;
}

}  // namespace marlix
