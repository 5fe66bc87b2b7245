#pragma once
// A remembered image-host upload of a local input, so that a later run reuses the address instead of uploading
// again. Stored by the single-frame task store as a JSON array of records.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/node.hpp"
#include "json/value.hpp"
#include "support/result.hpp"
#include "upload/prepare.hpp"

namespace marlix::upload {

struct ReferenceUploadCache {
  std::string source;  // the local input as its task names it
  std::string url;     // the public address of the upload
  // Signed like the INTEGER columns they come from: a stored -1 or 0 reads and is simply not trusted, and a value
  // past 2^63 - 1 makes the record unreadable (the whole list is dropped) instead of wrapping.
  std::optional<std::int64_t> width;  // size of the file as uploaded, when known
  std::optional<std::int64_t> height;
  std::int64_t version = 0;  // 2 for every record written now (kUploadCacheVersion)
};

// An object (keys in any order, unknown keys skipped) or an array of the five values in field order.
Status read_record(const json::Node& node, ReferenceUploadCache& out);
// A whole text holding one JSON array of records.
Result<std::vector<ReferenceUploadCache>> parse_reference_upload_list(std::string_view text);

json::Value to_json(const ReferenceUploadCache& entry);  // fields in declaration order
std::string write_reference_upload_list(const std::vector<ReferenceUploadCache>& entries);  // compact

// A record written with the current version for an upload of `source`.
ReferenceUploadCache remembered_upload(std::string source, std::string url, std::optional<PixelSize> size);

// The remembered address may stand in for a fresh upload of a file that now prepares to `prepared` (its decoded
// size, or none): the record has the current version, a non-blank address, and either a valid stored size equal to
// the prepared one, or no valid stored size and no prepared size either. A valid size has both sides in 1..2^32-1.
bool is_reusable(const ReferenceUploadCache& entry, std::optional<PixelSize> prepared);

}  // namespace marlix::upload
