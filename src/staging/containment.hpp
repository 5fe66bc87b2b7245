#pragma once
// Whether a candidate file may be deleted as part of its staging folder. Deleting is only ever allowed for a path
// that lies below the folder both as written (whole components, no "..") and once every link in either path is
// resolved, so neither "..", a link to elsewhere nor a linked parent folder reaches a file outside.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace marlix::staging {

// As written: the folder's components are a leading part of the path's, and what follows are plain names.
bool lies_inside_as_written(std::string_view path, std::string_view folder);

// The absolute path with every link resolved (the final component too); none when it cannot be resolved.
std::optional<std::string> resolved_path(const std::filesystem::path& path);

// Both resolved: `resolved_path_text` lies strictly below `resolved_folder_text`.
bool lies_inside_resolved(std::string_view resolved_path_text, std::string_view resolved_folder_text);

}  // namespace marlix::staging
