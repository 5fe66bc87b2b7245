/*
 * Decides by plain string comparison which extension commands the page may call and which
 * addresses count as the page's own. It keeps no state beyond constants.
 */
#include "shell/common/permissions.hpp"

#include <algorithm>
#include <array>

namespace marlix::shell {
namespace {

// dispatch_extension must have a branch for each name, since it treats an extension it does not
// recognise as credentials. The array size has to follow the list.
constexpr std::array<std::string_view, 15> kGranted = {
    "events|listen",    "events|unlisten",           "window|minimize",     "window|toggle_maximize",
    "window|close",     "window|start_dragging",     "window|is_maximized", "opener|open_url",
    "opener|open_path", "opener|reveal_item_in_dir", "updater|check",       "updater|download_and_install",
    "credentials|get",  "credentials|set",           "credentials|delete",
};

bool origin_matches(std::string_view uri, std::string_view origin) {
  // Each string starts with an empty origin, so without this test an unset dev_origin would match
  // an address such as "/x".
  if (origin.empty() || !uri.starts_with(origin)) return false;
  const std::string_view rest = uri.substr(origin.size());
  // "marlix://localhost.evil" or "marlix://localhost:1" are other origins.
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

}  // namespace

std::span<const std::string_view> granted_extension_commands() {
  return kGranted;
}

bool is_extension_command(std::string_view name) {
  return name.find('|') != std::string_view::npos;
}

bool is_granted_extension_command(std::string_view name) {
  return std::find(kGranted.begin(), kGranted.end(), name) != kGranted.end();
}

std::string refused_command_text(std::string_view name) {
  return "Command " + std::string(name) + " not allowed";
}

bool is_page_origin(std::string_view uri, std::string_view dev_origin) {
  return origin_matches(uri, kPageOrigin) || origin_matches(uri, dev_origin);
}

}  // namespace marlix::shell
