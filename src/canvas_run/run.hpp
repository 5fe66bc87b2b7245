#pragma once
// The run of one canvas node through the maker's server: preparation (nothing written on failure), the generation
// on the gateway route or the asset route, and the recording of its outcome into the stored document.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "canvas/run_input.hpp"
#include "core_state/core.hpp"
#include "gateway/request.hpp"
#include "json/value.hpp"
#include "net/client.hpp"
#include "support/result.hpp"

namespace marlix::canvas_run {

inline constexpr std::string_view kVideoBackend = "seedance2";
inline constexpr std::string_view kOfficialSpecialId = "marlix_apparel_refine";
inline constexpr std::string_view kFallbackMaterialName = "canvas-input.png";
inline constexpr std::uint64_t kDefaultVideoSeconds = 5;
// A local material is read whole into memory before its upload.
inline constexpr std::uint64_t kMaterialFileLimit = 256ull * 1024 * 1024;

struct CanvasRunResult {
  std::string node_id;
  bool success = false;
  std::string message;
  std::optional<std::string> result_path;
  std::optional<std::string> result_url;
  std::optional<std::string> cloud_task_id;
  std::optional<double> credits_cost;
};

json::Value run_result_value(const CanvasRunResult& r);

// "http://" with at least 7 characters or "https://" with at least 8, case counting.
bool is_http_url(std::string_view text);
// A non-negative integer, or a text of an optional "+" and decimal digits that fits 64 bits.
std::optional<std::uint64_t> json_unsigned(const json::Value* value);

struct AssetTask {
  std::string cloud_server;  // trailing "/" are removed here
  std::string token;
  std::vector<std::string> materials;  // main image first, then the references
  std::optional<std::string> mask;     // uploaded last, aligned to material 0
  json::Value body;                    // the request without input_asset_ids and execute
  std::string output_dir;
};

// The asset route: every material uploaded to the media store, one task with `execute` true, then the download.
boost::asio::awaitable<GenerationOutcome> submit_server_asset_task(Core& core, net::HttpClient& client, AssetTask task);

boost::asio::awaitable<Result<json::Value>> canvas_run_node(Core& core, canvas::CanvasRunInput input);

}  // namespace marlix::canvas_run
