#pragma once
// File steps of the single-frame store that must never replace or tear what is already there: an exclusively
// created copy (flushed to the disk before it counts as made) and the flush of a folder's entries.
#include <filesystem>

#include "support/files.hpp"
#include "support/result.hpp"

namespace marlix::single_frame {

// Copies the bytes of `from` into a new file `to`, which must not exist yet (`exists` tells EEXIST apart). A copy
// that fails half-way (a full disk, a file-size limit) removes what it wrote. Error: the OS text.
tl::expected<void, files::MoveError> copy_file_exclusive(const std::filesystem::path& from,
                                                         const std::filesystem::path& to);

// Flushes a folder so that renames and new entries in it outlive a crash of the machine; failures are ignored.
void sync_folder(const std::filesystem::path& folder);

// Writes `bytes` to a new file `to` (exclusively created) and flushes it; a failure removes what it wrote.
tl::expected<void, files::MoveError> write_file_exclusive(const std::filesystem::path& to, std::string_view bytes);

}  // namespace marlix::single_frame
