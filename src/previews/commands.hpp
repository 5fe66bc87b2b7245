#pragma once
// Previews of local images for the page: 512-pixel thumbnails for grids, 4096-pixel viewer images for very large
// sources, both small JPEG copies kept in the cache folder; emptying the cache; and whether a path is a file.
#include <string>

#include "core_state/core.hpp"
#include "json/value.hpp"
#include "support/result.hpp"

namespace marlix::previews {

inline constexpr int kThumbnailBox = 512;
inline constexpr int kThumbnailQuality = 82;
inline constexpr int kViewerBox = 4096;
inline constexpr int kViewerQuality = 88;

Result<json::Value> preview_thumbnail(Core& core, std::string path);
Result<json::Value> preview_viewer_image(Core& core, std::string path);
Result<json::Value> clear_preview_cache(Core& core);
Result<json::Value> local_image_file_exists(Core& core, std::string path);

}  // namespace marlix::previews
