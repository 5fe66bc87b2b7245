#pragma once
// What the opener may hand to the system: web, mail and telephone addresses, and existing local files and folders
// that are neither launchers (.desktop) nor executables.
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace marlix::shell {

Status check_open_url(std::string_view url);
Status check_open_path(const std::string& path);

}  // namespace marlix::shell
