#pragma once
// The images of a single-frame run against the task's upload cache: whether the remembered main-image and mask
// addresses may stand in for fresh uploads, and the reference images, uploaded here one after the other unless a
// remembered upload of the same size exists.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core_state/core.hpp"
#include "diagnostics/sink.hpp"
#include "net/client.hpp"
#include "single_frame/records.hpp"
#include "support/result.hpp"
#include "upload/prepare.hpp"
#include "upload/reference_upload_cache.hpp"

namespace marlix::single_frame {

namespace fs = std::filesystem;

inline constexpr const char* kForcedStopText = "任务被强制中止";

struct PreparedRunInputs {
  OptText main_image_url;
  OptText mask_image_url;
  std::optional<upload::PixelSize> main_upload_size;
  bool has_main_reference = false;
  std::optional<fs::path> mask_file;
  std::vector<std::string> reference_urls;
};

// The path when it names a regular file (links followed), else none; no trimming, no error. A FIFO or a device
// named as an image would block the run on its first read.
std::optional<fs::path> existing_file_path(const OptText& path);

struct InputRun {
  Core& core;
  DiagnosticsSink& diagnostics;
  net::HttpClient& client;
  std::string_view trace_id;
  std::uint64_t force_stops_seen = 0;  // a forced stop after this count abandons a reference upload
};

// Writes the new reference upload list into the database and into `task` (only when the task lists references);
// never touches the task's main and mask fields. A forced stop fails with kForcedStopText.
boost::asio::awaitable<Result<PreparedRunInputs>> prepare_single_frame_inputs(InputRun run, SingleFrameTaskDto& task,
                                                                              std::optional<fs::path> main_image_path);

}  // namespace marlix::single_frame
