/*
 * Picks the video tasks out of a parsed task file and shapes them as JSON for the page.
 * read_video_jsonl parses the file, video_tasks_from filters and converts its records, and
 * video_task_to_json writes each result. An error at either of the first two steps ends the
 * command with that error's text.
 */
#include "video_batch/video_task_import.hpp"

#include <utility>

#include "marlixgen_protocol/fields.hpp"
#include "support/text.hpp"

namespace marlix::video_batch {
namespace {

std::string set_text(const json::Value& set, std::string_view key) {
  // A setting the field reader gives nothing for becomes an empty string, whereas a missing
  // integer stays absent and is written as null.
  return marlixgen::value_field_as_string(set, key).value_or("");
}

VideoTask video_task_of(const marlixgen::ProtocolTask& task, std::vector<std::string> warnings) {
  VideoTask out;
  out.task = task.task;
  out.model = task.model;
  out.warnings = std::move(warnings);
  out.parameters.mode = set_text(task.set, "mode");
  out.parameters.shots = marlixgen::read_integer_field(task.set, "shots");
  out.parameters.quality = set_text(task.set, "quality");
  out.parameters.audio = set_text(task.set, "audio");
  out.ratio = set_text(task.set, "ratio");
  out.duration = marlixgen::read_integer_field(task.set, "duration");
  for (const auto& ref : task.refs) {
    // Trimming and lower case serve the comparison only, so " Image " passes without a warning and
    // is still stored as written. A reference of another kind adds a warning but stays among the
    // inputs.
    if (text::ascii_lower(text::trim(ref.kind)) != "image") {
      out.warnings.push_back("参考素材 " + ref.slot + " 是 " + ref.kind + "，当前视频生成适配只支持 image 参考");
    }
    out.inputs.push_back({ref.slot, ref.kind, ref.src, ref.role});
  }
  out.prompt = task.prompt;
  out.output = task.out;
  out.legacy_format = task.legacy;
  return out;
}

json::Value optional_integer(const std::optional<std::int64_t>& v) {
  return v ? json::Value(*v) : json::Value();
}

}  // namespace

Result<std::vector<VideoTask>> video_tasks_from(const marlixgen::ParsedTaskFile& file) {
  auto warnings = marlixgen::warnings_by_task(file);
  std::vector<VideoTask> out;
  for (std::size_t i = 0; i < file.task_records.size(); ++i) {
    const auto& task = file.task_records[i];
    // The prefix is matched after trimming but with case kept: " video.x" is taken, "Video.x" is
    // skipped.
    if (!text::trim(task.make).starts_with("video.")) continue;
    // The warnings are indexed by position among all task records, so i has to count the skipped
    // ones too. Each list is moved out once.
    out.push_back(video_task_of(task, std::move(warnings[i])));
  }
  // Because of this error, a successful reply holds at least one task.
  if (out.empty()) return fail("JSONL 文件里没有可导入的视频任务（需要 make 以 video. 开头）");
  return out;
}

json::Value video_task_to_json(const VideoTask& task) {
  json::Value parameters = json::Value::object();
  parameters["mode"] = task.parameters.mode;
  parameters["shots"] = optional_integer(task.parameters.shots);
  parameters["quality"] = task.parameters.quality;
  parameters["audio"] = task.parameters.audio;
  json::Value inputs = json::Value::array();
  for (const auto& input : task.inputs) {
    json::Value i = json::Value::object();
    i["slot"] = input.slot;
    // The page's names differ from the task file's here: a reference's kind becomes "type" and its
    // src becomes "path".
    i["type"] = input.type;
    i["path"] = input.path;
    i["role"] = input.role ? json::Value(*input.role) : json::Value();
    inputs.push_back(std::move(i));
  }
  json::Value warnings = json::Value::array();
  for (const auto& w : task.warnings) warnings.push_back(w);
  json::Value out = json::Value::object();
  out["task"] = task.task;
  out["model"] = task.model;
  out["ratio"] = task.ratio;
  out["duration"] = optional_integer(task.duration);
  out["parameters"] = std::move(parameters);
  out["inputs"] = std::move(inputs);
  out["prompt"] = task.prompt;
  out["output"] = task.output;
  out["warnings"] = std::move(warnings);
  out["legacyFormat"] = task.legacy_format;
  return out;
}

Result<json::Value> read_video_jsonl(Core&, std::string path) {
  auto file = marlixgen::parse_task_jsonl_file(path);
  if (!file) return fail(file.error());
  auto tasks = video_tasks_from(*file);
  if (!tasks) return fail(tasks.error());
  json::Value reply = json::Value::array();
  for (const auto& task : *tasks) reply.push_back(video_task_to_json(task));
  return reply;
}

}  // namespace marlix::video_batch
