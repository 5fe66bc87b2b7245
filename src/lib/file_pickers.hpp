#pragma once
// The native pickers the page uses to choose folders and images, and the count of images in a folder.
#include <string>
#include <string_view>

#include "core/core.hpp"
#include "json/value.hpp"
#include "support/result.hpp"

namespace marlix::lib {

// An image file by its extension: after the last "." and lower-cased, one of jpg, png, jpeg, webp.
bool has_image_extension(std::string_view file_name);

Result<json::Value> count_images(Core& core, std::string dir);

}  // namespace marlix::lib
