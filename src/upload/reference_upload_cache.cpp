/*
 * Converts lists of remembered uploads to JSON text and back, and decides whether a remembered
 * address can stand in for a fresh upload. remembered_upload stamps each record with the current
 * version and is_reusable turns away any other, so changing kUploadCacheVersion retires the
 * records already stored.
 */
#include "upload/reference_upload_cache.hpp"

#include "json/record.hpp"
#include "json/writer.hpp"
#include "support/text.hpp"
#include "upload/image_hosts.hpp"

namespace marlix::upload {

Status read_record(const json::Node& node, ReferenceUploadCache& out) {
  json::RecordReader reader("ReferenceUploadCache");
  // The order of these calls is also the order of the values when a record arrives as an array.
  reader.field("source", out.source)
      .field("url", out.url)
      .field("width", out.width)
      .field("height", out.height)
      .field("version", out.version);
  return reader.read(node);
}

Result<std::vector<ReferenceUploadCache>> parse_reference_upload_list(std::string_view text) {
  return json::read_whole<std::vector<ReferenceUploadCache>>(text);
}

json::Value to_json(const ReferenceUploadCache& entry) {
  json::Value out = json::Value::object();
  out["source"] = entry.source;
  out["url"] = entry.url;
  // An unknown side is written as null, so the key is present either way.
  out["width"] = entry.width ? json::Value(*entry.width) : json::Value();
  out["height"] = entry.height ? json::Value(*entry.height) : json::Value();
  out["version"] = entry.version;
  return out;
}

std::string write_reference_upload_list(const std::vector<ReferenceUploadCache>& entries) {
  json::Value list = json::Value::array();
  for (const auto& e : entries) list.push_back(to_json(e));
  return json::write(list);
}

ReferenceUploadCache remembered_upload(std::string source, std::string url, std::optional<PixelSize> size) {
  ReferenceUploadCache entry;
  entry.source = std::move(source);
  entry.url = std::move(url);
  if (size) {
    entry.width = size->width;
    entry.height = size->height;
  }
  entry.version = kUploadCacheVersion;
  return entry;
}

namespace {

// 2^32 - 1, the largest side a PixelSize can hold.
constexpr std::int64_t kLargestSide = 4'294'967'295;

bool valid_side(const std::optional<std::int64_t>& side) {
  return side && *side >= 1 && *side <= kLargestSide;
}

}  // namespace

bool is_reusable(const ReferenceUploadCache& entry, std::optional<PixelSize> prepared) {
  if (entry.version != kUploadCacheVersion || text::is_blank(entry.url)) return false;
  if (valid_side(entry.width) && valid_side(entry.height)) {
    return prepared && prepared->width == *entry.width && prepared->height == *entry.height;
  }
  // A stored 1024 × 0 counts as no size: it matches only a file that has no decoded size now.
  return !prepared;
}

}  // namespace marlix::upload
