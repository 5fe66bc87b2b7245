#pragma once
// Plain file operations with the system's error texts.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace marlix::files {

namespace fs = std::filesystem;

// The readable entries of a folder, in the order the system lists them; an entry that cannot be read is skipped.
// Fails with the OS text when the folder itself cannot be opened.
Result<std::vector<fs::directory_entry>> list_dir(const fs::path& dir);

// Creates or truncates `path` and writes all bytes; not atomic, creates no folder. Error: the OS text.
Status write_file_bytes(const fs::path& path, std::string_view bytes);

// Whole file; error: the OS text. Refuses files larger than `limit` bytes with "File too large".
Result<std::string> read_file_bytes(const fs::path& path, std::uint64_t limit = UINT64_MAX);

// Renames without replacing an existing entry. Error text is the OS text; `exists` tells EEXIST apart so callers
// can take the next free name.
struct MoveError {
  std::string text;
  bool exists = false;
};
tl::expected<void, MoveError> move_no_replace(const fs::path& from, const fs::path& to);

// Regular file after following links (FIFOs, devices and folders are not).
bool is_regular_file(const fs::path& p);

std::int64_t unix_millis_now();

}  // namespace marlix::files
