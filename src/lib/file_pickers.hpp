#pragma once
// The native pickers the page uses to choose folders and images, and the count of images in a folder.
#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "core_state/core.hpp"
#include "json/value.hpp"
#include "support/result.hpp"

namespace marlix::lib {

// An image file by its extension: after the last "." and lower-cased, one of jpg, png, jpeg, webp.
bool has_image_extension(std::string_view file_name);

Result<json::Value> count_images(Core& core, std::string dir);

// The image filter of both image pickers: "Images" with png, jpg, jpeg, webp.
DialogFilter image_filter();

// Shows one native dialog from a long command: the host runs it while the task waits on the blocking pool.
boost::asio::awaitable<DialogAnswer> show_dialog(Core& core, DialogRequest request);

// Native dialogs; the task waits on the blocking pool, never on the event loop. Cancel answers null (or []).
boost::asio::awaitable<Result<json::Value>> select_directory(Core& core);
boost::asio::awaitable<Result<json::Value>> select_image_file(Core& core);
boost::asio::awaitable<Result<json::Value>> select_image_files(Core& core);

}  // namespace marlix::lib
