#pragma once
// One HTTP client per purpose: a profile (user agent, time-outs) over the process's one engine.
#include <chrono>
#include <optional>
#include <string>

namespace marlix::net {

class HttpEngine;

struct ClientProfile {
  std::optional<std::string> user_agent;  // none: no User-Agent header at all
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> overall_timeout;  // per request, on top of the request's own
};

ClientProfile batch_run_profile();
ClientProfile single_frame_profile();
ClientProfile canvas_run_profile();
ClientProfile asset_item_profile();
ClientProfile video_download_profile();

class HttpClient {
 public:
  HttpClient(HttpEngine& engine, ClientProfile profile) : engine_(engine), profile_(std::move(profile)) {}
  HttpEngine& engine() const { return engine_; }
  const ClientProfile& profile() const { return profile_; }

 private:
  HttpEngine& engine_;
  ClientProfile profile_;
};

}  // namespace marlix::net
