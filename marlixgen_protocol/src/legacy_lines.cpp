/*
 * Rebuilds an older asset or video line as a protocol task, filling optional fields with defaults
 * and stopping at the first required text that is missing. Both converters start from legacy_task,
 * gather references and the `set` object, and end in finish, which runs the shared record check in
 * its lenient mode. A converted task therefore carries at least one warning, the note on its old
 * format, ahead of whatever the check found.
 */
#include "marlixgen_protocol/legacy_lines.hpp"

#include <array>
#include <utility>

#include "marlixgen_protocol/fields.hpp"
#include "support/text.hpp"

namespace marlix::marlixgen {
namespace {

constexpr std::string_view kAssetLineNote = "使用旧版资产 JSONL 字段，已按 marlixgen.v1 兼容导入";
constexpr std::string_view kVideoLineNote = "使用旧版视频 JSONL 字段，已按 marlixgen.v1 兼容导入";

// The fallback also replaces a value that is present but unusable, such as a blank text, null or
// an array; a number is taken as its text.
std::string text_or(const json::Value& object, std::string_view key, std::string_view fallback) {
  auto value = value_field_as_string(object, key);
  return value ? std::move(*value) : std::string(fallback);
}

// Every non-blank text of `references` is one image, numbered among those texts.
std::vector<ProtocolRef> convert_legacy_asset_references(const json::Value& object) {
  std::vector<ProtocolRef> refs;
  const json::Value* references = find_member(object, "references");
  if (!references || !references->is_array()) return refs;
  for (const auto& element : *references) {
    // Tested before get_ref, which needs the element to be a string.
    if (!element.is_string()) continue;
    const std::string_view src = text::trim(element.get_ref<const std::string&>());
    if (src.empty()) continue;
    // Numbering from the list's size leaves no gaps for skipped elements: ["a.png", " ", "b.png"]
    // gives @Image1 and @Image2, the slots the numbering check expects.
    refs.push_back({"image", "@Image" + std::to_string(refs.size() + 1), std::string(src), std::nullopt});
  }
  return refs;
}

std::string kind_from_type_or_slot(const json::Value& input, std::string_view slot) {
  // An explicit type wins over the slot and is taken as it stands, lowered, even if it is no known
  // kind. Without one, "@Video2" gives "video", and a slot with no known prefix, or none at all,
  // gives "image".
  if (auto type = value_field_as_string(input, "type")) return text::ascii_lower(*type);
  const std::string lowered = text::ascii_lower(text::trim(slot));
  if (lowered.starts_with("@audio")) return "audio";
  if (lowered.starts_with("@video")) return "video";
  return "image";
}

// Every object of `inputs` is one reference; its kind follows its type, else its slot.
std::vector<ProtocolRef> convert_legacy_references(const json::Value& object) {
  std::vector<ProtocolRef> refs;
  const json::Value* inputs = find_member(object, "inputs");
  if (!inputs || !inputs->is_array()) return refs;
  for (const auto& input : *inputs) {
    if (!input.is_object()) continue;
    ProtocolRef ref;
    // A missing slot or path is left empty here on purpose of the later check: check_task_refs
    // refuses the blank text and so fails the line.
    ref.slot = text_or(input, "slot", "");
    ref.kind = kind_from_type_or_slot(input, ref.slot);
    ref.src = text_or(input, "path", "");
    refs.push_back(std::move(ref));
  }
  return refs;
}

Result<ReadLine> finish(ProtocolTask task, const json::Value& object, std::string_view note) {
  // The check reads the task, so it has to run before the task is moved into the result.
  auto checked = validate_task_record(task, object, false);
  if (!checked) return fail(checked.error());
  ReadLine out{std::move(task), {}};
  out.warnings.reserve(checked->size() + 1);
  out.warnings.emplace_back(note);
  for (auto& w : *checked) out.warnings.push_back(std::move(w));
  return out;
}

ProtocolTask legacy_task(std::uint64_t line) {
  ProtocolTask task;
  task.v = std::string(kProtocolTag);
  task.line = line;
  task.legacy = true;
  return task;
}

}  // namespace

Result<ReadLine> convert_legacy_asset_line(const json::Value& object, std::uint64_t line) {
  ProtocolTask task = legacy_task(line);
  auto asset = required_text(object, "asset", line);
  if (!asset) return fail(asset.error());
  task.task = std::move(*asset);
  const std::string type = text_or(object, "type", "prop");
  task.model = text_or(object, "model", "gpt-image-2");
  const std::string quality = text_or(object, "quality", "2k");
  const std::string ratio = text_or(object, "aspect_ratio", "4:3");
  task.source = text_or(object, "source", "");
  task.refs = convert_legacy_asset_references(object);
  task.set = json::Value::object();
  task.set["ratio"] = ratio;
  task.set["quality"] = quality;
  // A type that already carries the prefix is kept, so "prop" and "image.prop" both give
  // "image.prop".
  task.make = type.starts_with("image.") ? type : "image." + type;
  auto prompt = required_text(object, "prompt", line);
  if (!prompt) return fail(prompt.error());
  task.prompt = std::move(*prompt);
  auto output = required_text(object, "output", line);
  if (!output) return fail(output.error());
  task.out = std::move(*output);
  return finish(std::move(task), object, kAssetLineNote);
}

Result<ReadLine> convert_legacy_video_line(const json::Value& object, std::uint64_t line) {
  ProtocolTask task = legacy_task(line);
  task.set = json::Value::object();
  // No defaults for ratio and duration: one that is absent or unreadable, such as a duration of
  // "5s", stays out of `set` and then shows up as a warning about a missing recommended parameter.
  if (auto ratio = value_field_as_string(object, "ratio")) task.set["ratio"] = *ratio;
  if (auto duration = read_integer_field(object, "duration")) task.set["duration"] = *duration;
  const json::Value* parameters = find_member(object, "parameters");
  if (parameters && parameters->is_object()) {
    for (const auto key : std::array<std::string_view, 4>{"mode", "shots", "quality", "audio"}) {
      // Copied with its JSON type unchanged, unlike the text fields; a null is copied too and
      // counts as present in the later check.
      if (const json::Value* value = find_member(*parameters, key)) task.set[std::string(key)] = *value;
    }
  }
  task.refs = convert_legacy_references(object);
  auto name = required_text(object, "task", line);
  if (!name) return fail(name.error());
  task.task = std::move(*name);
  task.make = "video.sg";
  task.model = text_or(object, "model", "sd2-720p-fast");
  auto prompt = required_text(object, "prompt", line);
  if (!prompt) return fail(prompt.error());
  task.prompt = std::move(*prompt);
  task.source = text_or(object, "source", "");
  // Unlike an asset line, a video line may lack its output; the path is then empty.
  task.out = text_or(object, "output", "");
  return finish(std::move(task), object, kVideoLineNote);
}

}  // namespace marlix::marlixgen
