#pragma once
// What the direct-route tests share: a core whose direct-route settings point at the simulator, short waits, and
// readers of what a call left behind (progress lines, diagnostics, the client's socket table).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "await.hpp"
#include "backends/outside_request.hpp"
#include "backends/settings.hpp"
#include "json/value.hpp"
#include "net/client.hpp"
#include "recording_diagnostics.hpp"
#include "sim.hpp"
#include "sockets.hpp"
#include "temp_dir.hpp"
#include "test_core.hpp"

namespace marlix::testing {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

inline backends::DirectRouteSettings direct_settings_of(const json::Value& s) {
  backends::DirectRouteSettings d;
  auto text = [&s](const char* key) { return s.at(key).get<std::string>(); };
  d.xais_submit_origin = text("xais_submit_origin");
  d.xais_wait_origin = text("xais_wait_origin");
  d.xais_service_key = text("xais_service_key");
  d.ai521_api_origin = text("ai521_api_origin");
  d.ai521_api_key = text("ai521_api_key");
  d.dbgoc_api_origin = text("dbgoc_api_origin");
  d.dbgoc_api_key = text("dbgoc_api_key");
  d.image_hosts.toapis_origin = text("toapis_origin");
  d.image_hosts.toapis_api_key = text("toapis_api_key");
  d.image_hosts.image_host_origin = text("image_host_origin");
  d.image_hosts.image_host_api_key = text("image_host_api_key");
  d.image_hosts.file_host_origin = text("file_host_origin");
  return d;
}

// The clients' pauses in milliseconds, deadlines long enough for the simulator's tasks at its sped-up clock.
inline backends::DirectRouteTimings short_timings() {
  backends::DirectRouteTimings t;
  t.xais_wait_deadline = milliseconds(20'000);
  t.xais_failure_pause = milliseconds(3);
  t.xais_end_pause = milliseconds(2);
  t.poll_pause = milliseconds(5);
  t.poll_deadline = milliseconds(20'000);
  return t;
}

class DirectRouteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sim_ = new Sim(); }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  void SetUp() override {
    reset_sim();
    tc.core.settings.direct_route = direct_settings_of(sim_->settings());
    tc.core.settings.direct_timings = short_timings();
    out = tc.dir.path() / "out";
    fs::create_directories(out);
  }
  // The simulator's tasks take their default simulated times, run 20 times faster.
  void reset_sim() {
    sim_->reset();
    sim_->clock(json::Value{{"speed", 20}});
  }

  // What a client is handed for a plain prompt, its progress going to the test's host.
  backends::OutsideClientRequest client_request(std::string aspect_ratio = "1:1") {
    backends::OutsideClientRequest r;
    r.client = &client;
    r.progress_sink = &tc.host;
    r.prompt = "a cat";
    r.aspect_ratio = std::move(aspect_ratio);
    return r;
  }
  fs::path write_file(const std::string& name, const std::string& bytes) {
    const fs::path p = tc.dir.path() / name;
    write_text_file(p, bytes);
    return p;
  }
  std::vector<json::Value> sidecar_lines() const {
    std::vector<json::Value> lines;
    for (const auto& [name, payload] : tc.host.events()) {
      if (name == "sidecar-log") lines.push_back(json::Value::parse(payload));
    }
    return lines;
  }
  std::vector<std::string> sidecar_messages() const {
    std::vector<std::string> found;
    for (const auto& line : sidecar_lines()) found.push_back(line["message"].get<std::string>());
    return found;
  }
  // Messages of the entries of one event, in order.
  std::vector<std::string> messages_of(std::string_view event) const {
    std::vector<std::string> found;
    for (const auto& e : diagnostics.named(event)) found.push_back(e.message);
    return found;
  }
  // Every diagnostics entry and page event as one text, to look for what must never be there.
  std::string everything_recorded() const {
    std::string all;
    for (const auto& e : diagnostics.entries()) all += e.level + e.event + e.message + e.details.dump() + "\n";
    for (const auto& [name, payload] : tc.host.events()) all += name + payload + "\n";
    return all;
  }
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return run_awaitable(tc.runtime, std::move(task));
  }

  static inline Sim* sim_ = nullptr;
  TestCore tc;
  RecordingDiagnostics diagnostics;
  net::HttpClient client{tc.core.http, net::batch_run_profile()};
  fs::path out;
};

}  // namespace marlix::testing
