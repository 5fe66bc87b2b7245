#pragma once
// Results reach their final place only through this save: the target holds the old file or the whole new one,
// never a partly written file.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "support/result.hpp"

namespace marlix {

inline constexpr std::string_view kSavingFolderName = ".marlix_saving";

class AtomicSaver {
 public:
  // Writes `bytes` to folder/(stem + extension) through a temporary file in folder/.marlix_saving.
  Result<std::filesystem::path> save(const std::filesystem::path& folder, std::string_view stem,
                                     std::string_view extension, std::string_view bytes);

 private:
  // Keeps temporary names apart among saves of the same millisecond.
  std::atomic<std::uint64_t> next_save_number_{0};
};

}  // namespace marlix
