// The task-file reader on arbitrary bytes: every input gives tasks or one error, and what it gives keeps the
// reader's promises (tasks in line order, never empty, required texts present, warnings on lines of tasks).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "marlixgen_protocol/task_file.hpp"
#include "support/text.hpp"

using namespace marlix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto file = marlixgen::parse_task_jsonl(text);
  if (!file) {
    if (file.error().empty()) std::abort();
    return 0;
  }
  if (file->task_records.empty()) std::abort();
  std::uint64_t last_line = 0;
  for (const auto& task : file->task_records) {
    if (task.line <= last_line || task.v != marlixgen::kProtocolTag) std::abort();
    if (text::is_blank(task.task) || text::is_blank(task.prompt) || !task.set.is_object()) std::abort();
    for (const auto& ref : task.refs) {
      if (text::is_blank(ref.kind) || text::is_blank(ref.slot) || text::is_blank(ref.src)) std::abort();
    }
    last_line = task.line;
  }
  const auto by_task = marlixgen::warnings_by_task(*file);
  std::size_t paired = 0;
  for (const auto& w : by_task) paired += w.size();
  if (paired != file->warnings.size()) std::abort();
  return 0;
}
