#pragma once
// Folders the core makes for its own work below a folder it was given (a hidden working folder beside an output, a
// task's folder in the data folder). The given folder may be a link the user made; nothing below it may be: a link
// planted at a working folder's name would send the core's temporary files, and its clean-up, somewhere else.
#include <filesystem>
#include <initializer_list>
#include <string_view>

#include "support/result.hpp"

namespace marlix::owned_folders {

// base/names[0]/names[1]/…, each part (and the base) made when missing. A part that is a link, or anything but a
// folder, is refused; error: the system's text (a link reads as "Too many levels of symbolic links").
Result<std::filesystem::path> make(const std::filesystem::path& base, std::initializer_list<std::string_view> names);

// Removes base/names… with everything in it, never following a link: a link inside goes as a link, and when a part
// of the way there is a link nothing is removed. Missing parts are no error.
Status remove(const std::filesystem::path& base, std::initializer_list<std::string_view> names);

}  // namespace marlix::owned_folders
