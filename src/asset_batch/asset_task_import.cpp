/*
 * Turns a task file into the JSON array of its image tasks. read_asset_jsonl has the file parsed,
 * asset_tasks_from keeps and reshapes the image tasks, and asset_task_to_json writes each of them.
 * The import is all or nothing: a line that cannot be read fails the whole file, whereas a
 * reference of an unsuitable kind only adds a warning to its task.
 */
#include "asset_batch/asset_task_import.hpp"

#include <utility>

#include "marlixgen_protocol/fields.hpp"
#include "support/text.hpp"

namespace marlix::asset_batch {
namespace {

constexpr std::string_view kImagePrefix = "image.";

// The make must already be trimmed and start with the prefix, as asset_tasks_from ensures; substr
// would throw on a shorter text. "image.scene_variant" loses its first 6 characters and becomes
// "scene", while a type not listed here passes through unchanged.
std::string asset_type_of(std::string_view make) {
  const std::string_view type = make.substr(kImagePrefix.size());
  if (type == "prop_variant") return "prop";
  if (type == "scene_variant") return "scene";
  if (type == "character_variant") return "character";
  return std::string(type);
}

AssetTask asset_task_of(const marlixgen::ProtocolTask& task, std::vector<std::string> warnings) {
  AssetTask out;
  out.asset = task.task;
  out.type = asset_type_of(text::trim(task.make));
  out.model = task.model;
  // The set of a task need not name a quality or a ratio, so each has a fallback of its own.
  out.quality = marlixgen::value_field_as_string(task.set, "quality").value_or("2k");
  out.aspect_ratio = marlixgen::value_field_as_string(task.set, "ratio").value_or("4:3");
  out.prompt = task.prompt;
  out.source = task.source;
  out.output = task.out;
  out.warnings = std::move(warnings);
  for (const auto& ref : task.refs) {
    // The kind is compared trimmed and without regard to case, so " Image " counts as an image.
    // Only the source of such a reference is kept; its slot and role are dropped.
    if (text::ascii_lower(text::trim(ref.kind)) == "image") {
      out.references.push_back(ref.src);
      continue;
    }
    // This follows the warnings from parsing, which were moved in above, so those come first in
    // the list.
    out.warnings.push_back("参考素材 " + ref.slot + " 是 " + ref.kind + "，当前图片生成适配只支持 image 参考");
    out.unsupported_references.push_back({ref.kind, ref.slot, ref.src, ref.role});
  }
  out.legacy_format = task.legacy;
  return out;
}

json::Value text_list(const std::vector<std::string>& texts) {
  json::Value out = json::Value::array();
  for (const auto& t : texts) out.push_back(t);
  return out;
}

}  // namespace

Result<std::vector<AssetTask>> asset_tasks_from(const marlixgen::ParsedTaskFile& file) {
  // The warnings are split over all records before the filter runs, so that i fits both lists even
  // when tasks are skipped.
  auto warnings = marlixgen::warnings_by_task(file);
  std::vector<AssetTask> out;
  for (std::size_t i = 0; i < file.task_records.size(); ++i) {
    const auto& task = file.task_records[i];
    if (!text::trim(task.make).starts_with(kImagePrefix)) continue;
    // Each list of warnings is moved out once, which is fine because no index is visited twice.
    out.push_back(asset_task_of(task, std::move(warnings[i])));
  }
  if (out.empty()) return fail("JSONL 文件里没有可导入的图片资产任务（需要 make 以 image. 开头）");
  return out;
}

json::Value asset_task_to_json(const AssetTask& task) {
  json::Value unsupported = json::Value::array();
  for (const auto& ref : task.unsupported_references) {
    json::Value r = json::Value::object();
    r["kind"] = ref.kind;
    r["slot"] = ref.slot;
    r["src"] = ref.src;
    // The key is written even when there is no role, so every entry has the same four keys.
    r["role"] = ref.role ? json::Value(*ref.role) : json::Value();
    unsupported.push_back(std::move(r));
  }
  json::Value out = json::Value::object();
  out["asset"] = task.asset;
  out["type"] = task.type;
  out["model"] = task.model;
  out["quality"] = task.quality;
  out["aspect_ratio"] = task.aspect_ratio;
  out["references"] = text_list(task.references);
  out["prompt"] = task.prompt;
  out["source"] = task.source;
  out["output"] = task.output;
  out["unsupportedReferences"] = std::move(unsupported);
  out["warnings"] = text_list(task.warnings);
  out["legacyFormat"] = task.legacy_format;
  return out;
}

Result<json::Value> read_asset_jsonl(Core&, std::string path) {
  auto file = marlixgen::parse_task_jsonl_file(path);
  if (!file) return fail(file.error());
  auto tasks = asset_tasks_from(*file);
  if (!tasks) return fail(tasks.error());
  json::Value reply = json::Value::array();
  for (const auto& task : *tasks) reply.push_back(asset_task_to_json(task));
  return reply;
}

}  // namespace marlix::asset_batch
