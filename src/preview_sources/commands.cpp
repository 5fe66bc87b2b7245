/*
 * Answers the page's requests about a local image with JSON values. image_data_url reads the whole
 * file, while resolve_preview_source only probes it and reports a status. If an original is
 * missing, the latter can look for it in the processed folder and correct the batch item's stored
 * path. There a missing or undecodable image is an ordinary result; only a failed database repair
 * makes the call itself fail.
 */
#include "preview_sources/commands.hpp"

#include "imaging/image.hpp"
#include "json/record.hpp"
#include "preview_sources/local_image.hpp"
#include "preview_sources/processed_original.hpp"
#include "support/base64.hpp"
#include "support/files.hpp"
#include "support/page_paths.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"

namespace marlix::preview_sources {
namespace {

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value();
}

// All six keys are set in every result; an absent path becomes a default json::Value instead of
// leaving its key out.
json::Value result(const std::string& role, std::string_view status, const std::optional<std::string>& path,
                   const std::optional<std::string>& original_path, bool repaired, std::string message) {
  json::Value out = json::Value::object();
  out["role"] = role;
  out["status"] = status;
  out["path"] = optional_text(path);
  out["originalPath"] = optional_text(original_path);
  out["repaired"] = repaired;
  out["message"] = std::move(message);
  return out;
}

}  // namespace

Status read_record(const json::Node& node, PreviewSourceRequest& out) {
  json::RecordReader reader("PreviewSourceRequest");
  reader.field("role", out.role)
      .field("path", out.path)
      .field("batchItemId", out.batch_item_id)
      .field("allowManagedOriginalRepair", out.allow_managed_original_repair);
  return reader.read(node);
}

Result<json::Value> image_data_url(Core&, std::string path) {
  // The path is checked before any file access, and a refused one gets the same text as a file
  // that is not there.
  if (!page_paths::for_reading(path)) return fail(std::string(kImageFileMissing));
  auto type = check_image_file(path);
  if (!type) return fail(std::move(type.error()));
  // The whole file and its base64 text are held at once.
  auto bytes = files::read_image_file(path);
  if (!bytes) return fail("读取图片失败: " + bytes.error());
  return json::Value("data:" + *type + ";base64," + base64::encode(*bytes));
}

Result<json::Value> resolve_preview_source(Core& core, PreviewSourceRequest request) {
  const std::string role(text::trim(request.role));
  // An absent path and one of blanks only are treated alike.
  const std::string_view trimmed = request.path ? text::trim(*request.path) : std::string_view();
  if (trimmed.empty()) return result(role, "missing", std::nullopt, std::nullopt, false, "暂无本地图片路径");
  const std::string path(trimmed);
  // A refused path is answered just like a missing file, with the asked path kept as originalPath.
  if (!page_paths::for_reading(path)) return result(role, "missing", std::nullopt, path, false, "本地图片文件不存在");

  const LocalImageState state = inspect_local_image(path);
  if (std::holds_alternative<LocalImageReady>(state)) return result(role, "ready", path, path, false, "本地图片可用");
  if (const auto* failed = std::get_if<LocalImageFailed>(&state)) {
    return result(role, "decodeFailed", path, path, false, failed->text);
  }

  const auto missing = [&] { return result(role, "missing", std::nullopt, path, false, "本地图片文件不存在"); };
  // An absent flag is not equal to true, so the search needs both the role "original" and an
  // explicit true.
  if (role != "original" || request.allow_managed_original_repair != true) return missing();
  const auto moved = processed_original_path(path);
  if (!moved) return missing();
  const std::string moved_text = paths::path_to_text(*moved);
  const LocalImageState moved_state = inspect_local_image(*moved);
  // If the file is not in the processed folder either, the answer names the path that was asked
  // for, not the guessed one.
  if (std::holds_alternative<LocalImageMissing>(moved_state)) return missing();
  if (const auto* failed = std::get_if<LocalImageFailed>(&moved_state)) {
    return result(role, "decodeFailed", moved_text, path, false, "已处理原图无法解码：" + failed->text);
  }

  // The row is touched only after the moved file's header has been read, so it is never pointed at
  // an unreadable image. Without a batch item id the new place is still reported, but nothing is
  // stored.
  if (request.batch_item_id) {
    const std::string_view item = text::trim(*request.batch_item_id);
    if (!item.empty()) {
      if (auto st = repair_original_path(core.db, item, path, moved_text); !st) return fail(std::move(st.error()));
    }
  }
  return result(role, "moved", moved_text, path, true, "原图已整理到已处理");
}

}  // namespace marlix::preview_sources
