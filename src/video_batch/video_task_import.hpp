#pragma once
// The video task import: the video tasks of a task file, shaped for the video mode of the page.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "marlixgen_protocol/task_file.hpp"
#include "support/result.hpp"

namespace marlix {
struct Core;
}

namespace marlix::video_batch {

struct VideoTaskParameters {
  std::string mode;
  std::optional<std::int64_t> shots;
  std::string quality;
  std::string audio;
};

struct VideoTaskInput {
  std::string slot;
  std::string type;
  std::string path;
  std::optional<std::string> role;
};

struct VideoTask {
  std::string task;
  std::string model;
  std::string ratio;
  std::optional<std::int64_t> duration;
  VideoTaskParameters parameters;
  std::vector<VideoTaskInput> inputs;  // every reference, images or not
  std::string prompt;
  std::string output;  // empty for an older video line without one
  std::vector<std::string> warnings;
  bool legacy_format = false;
};

// Every task whose make starts with "video.", in line order; an error when there is none.
Result<std::vector<VideoTask>> video_tasks_from(const marlixgen::ParsedTaskFile& file);

json::Value video_task_to_json(const VideoTask& task);

// Command `read_video_jsonl`: the reply is the array of video tasks.
Result<json::Value> read_video_jsonl(Core& core, std::string path);

}  // namespace marlix::video_batch
