#pragma once
// Finished videos on the user's disk: each download beside a task's output becomes a new numbered version
// "{stem}_v{NN}{ext}" (never over an earlier one), the versions of an output are listed in number order, and one
// video can be saved anywhere through the save dialog. The files are the only record.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "support/result.hpp"

namespace marlix {
struct Core;
}

namespace marlix::video_batch {

// The stem of the output's file name, "video" when it has none.
std::string version_stem(const std::filesystem::path& output);
// ".{extension}" of the output as written, ".mp4" when it has none.
std::string version_extension(const std::filesystem::path& output);

// The number of a version file of `stem` and `extension` (no leading dot, compared in ASCII lower case) named
// `file_name`: "{stem}_v{digits}.{ext}", the digits fitting 32 bits. None for any other name.
std::optional<std::uint32_t> version_number_of(std::string_view file_name, std::string_view stem,
                                               std::string_view extension);

// The highest version number of the folder's version files plus one; 1 when there is none or the folder cannot
// be read. Leading dots of `extension` are ignored.
std::uint64_t next_video_version_name(const std::filesystem::path& folder, std::string_view stem,
                                      std::string_view extension);

// "{stem}_v{N}" with N in at least two digits.
std::string version_file_stem(std::string_view stem, std::uint64_t number);

// "marlix-video.mp4" for a blank name, else the trimmed name with ".mp4" added unless it already ends so.
std::string proposed_video_name(std::string_view default_name);

// Commands.
boost::asio::awaitable<Result<json::Value>> download_video_result(Core& core, std::string url, std::string output);
Result<json::Value> list_video_versions(Core& core, std::string output);
boost::asio::awaitable<Result<json::Value>> save_video_result(Core& core, std::string url, std::string default_name);

}  // namespace marlix::video_batch
