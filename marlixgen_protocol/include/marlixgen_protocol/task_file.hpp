#pragma once
// The task-file protocol "marlixgen.v1": a task file is JSON Lines, every non-blank line one generation task.
// Lines of the protocol are checked strictly; lines of the two older formats are converted and checked leniently.
// A read is all or nothing: every task with the warnings of its line, or the one error that stopped it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "support/result.hpp"

namespace marlix::marlixgen {

inline constexpr std::string_view kProtocolTag = "marlixgen.v1";

struct ProtocolRef {
  std::string kind;  // "image", "video", "audio" or another word
  std::string slot;  // how the prompt names it: "@Image1", "@Video2", …
  std::string src;   // path or address
  std::optional<std::string> role;
};

struct ProtocolTask {
  std::string v;  // always kProtocolTag, converted older lines too
  std::string task;
  std::string make;  // "image.{asset type}" or "video.{kind}"
  std::string model;
  std::vector<ProtocolRef> refs;
  std::string prompt;
  std::string source;
  std::string out;
  std::uint64_t line = 0;  // 1-based line in the file
  json::Value set = json::Value::object();
  bool legacy = false;  // converted from an older line format
};

struct TaskWarning {
  std::uint64_t line = 0;
  std::string message;
};

struct ParsedTaskFile {
  std::vector<ProtocolTask> task_records;  // line order, never empty
  std::vector<TaskWarning> warnings;       // line order; within a line, in the order they arose
};

// A task line's result: the task and the warnings of its line, in order.
struct ReadLine {
  ProtocolTask task;
  std::vector<std::string> warnings;
};

// Task files are read whole on the event-loop thread; real ones are a few hundred kilobytes.
inline constexpr std::uint64_t kTaskFileLimit = 64ull * 1024 * 1024;

// The whole file as UTF-8 text; "读取 JSONL 失败: {reason}" when the path holds a NUL, the file is not a regular
// file, is larger than kTaskFileLimit, cannot be read or is not UTF-8.
Result<ParsedTaskFile> parse_task_jsonl_file(const std::filesystem::path& path);
Result<ParsedTaskFile> parse_task_jsonl(std::string_view text);

// The checks of one task against its line's object: the warnings, or the error that fails the file. `strict` is
// true for protocol lines and false for converted older lines.
Result<std::vector<std::string>> validate_task_record(const ProtocolTask& task, const json::Value& line_object,
                                                      bool strict);
// Every reference needs a kind, a slot and a source, and no slot may repeat.
Status check_task_refs(const std::vector<ProtocolRef>& refs, std::uint64_t line);

// The warning texts of each task, in task order.
std::vector<std::vector<std::string>> warnings_by_task(const ParsedTaskFile& file);

}  // namespace marlix::marlixgen
