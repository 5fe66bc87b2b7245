/*
 * Supplies the fixed client profiles; none sets an overall limit, so a request's total time is
 * bounded only by its own time-out.
 */
#include "net/client.hpp"

namespace marlix::net {
namespace {

using std::chrono::seconds;

constexpr const char* kBrowserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36";

}  // namespace

ClientProfile batch_run_profile() {
  return {kBrowserAgent, seconds(30), std::nullopt};
}
ClientProfile single_frame_profile() {
  // An empty profile: no User-Agent header, and the connect time-out stays at curl's default.
  return {};
}
ClientProfile canvas_run_profile() {
  return {};
}
ClientProfile asset_item_profile() {
  return {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) Marlix/asset-batch", seconds(30), std::nullopt};
}
ClientProfile video_download_profile() {
  return {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) Marlix/video-batch", seconds(30), std::nullopt};
}

}  // namespace marlix::net
