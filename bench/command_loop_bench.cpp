// Other short commands' reply times while a 2,000-payload send to the single-frame mode runs in the browser host,
// printed and never asserted: their p99 (target below 100 ms), against the same commands on an idle host measured
// in the same run.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "browser_host.hpp"
#include "http_client.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "timing.hpp"

namespace fs = std::filesystem;
using marlix::bench::Clock;
using marlix::bench::ms_since;
using marlix::json::Value;

namespace {

constexpr int kPayloads = 2000;
constexpr std::size_t kIdleSamples = 300;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

// One round of the small commands the page sends while it waits: a setting, the running cost, a forced stop.
// A reply that is an error (the database locked longer than the busy timeout) is timed like the others and counted.
bool small_round(marlix::testing::BrowserHost& host, std::vector<double>& ms, int& errors) {
  for (const auto& [command, args] : {std::pair<const char*, const char*>{"get_config", R"({"key":"bench"})"},
                                      {"get_in_flight_cost", "{}"},
                                      {"force_stop_processing", "{}"}}) {
    const auto t = Clock::now();
    const auto r = host.call(command, args);
    ms.push_back(ms_since(t));
    if (!r.ok) {
      if (errors++ == 0) std::fprintf(stderr, "%s failed: %s\n", command, r.error.c_str());
    }
  }
  return true;
}

}  // namespace

int main() {
  marlix::testing::TempDir dir;
  const fs::path out = dir.path() / "out";
  fs::create_directories(out);
  marlix::testing::BrowserHost host({{"HOME", dir.path().string()},
                                     {"XDG_DATA_HOME", (dir.path() / "data").string()},
                                     {"XDG_CACHE_HOME", (dir.path() / "cache").string()},
                                     {"XDG_CONFIG_HOME", (dir.path() / "config").string()}});
  if (!host.call("save_config", R"({"key":"bench","value":"1"})").ok) {
    std::fprintf(stderr, "save_config failed\n");
    return 1;
  }

  std::vector<double> idle;
  int idle_errors = 0;
  while (idle.size() < kIdleSamples) small_round(host, idle, idle_errors);

  Value payloads = Value::array();
  for (int i = 0; i < kPayloads; ++i) {
    const std::string name = "item-" + std::to_string(i);
    payloads.push_back(Value{{"batchRunId", "run"},
                             {"batchItemId", name},
                             {"fileName", name + ".png"},
                             {"originalPath", (dir.path() / (name + ".png")).string()},
                             {"currentResultPath", (out / (name + ".png")).string()},
                             {"outputTargetPath", (out / (name + ".png")).string()},
                             {"prompt", "p"},
                             {"backend", "xais"},
                             {"model", "m"},
                             {"aspectRatio", "1:1"},
                             {"imageSize", "2K"}});
  }
  const std::string args = marlix::json::write(Value{{"payloads", payloads}});
  const auto started = Clock::now();
  // Sent by hand: on a loaded machine the send may take longer than the test client's 30 s.
  auto send = std::async(std::launch::async, [&] {
    auto r = marlix::testing::http_request("POST", host.base_url() + "ipc/create_single_frame_tasks_from_batch",
                                           {"Content-Type: application/json", "Authorization: Bearer " + host.token()},
                                           args, 600000);
    return std::make_pair(r, ms_since(started));
  });
  std::vector<double> busy;
  int busy_errors = 0;
  while (send.wait_for(std::chrono::seconds(0)) != std::future_status::ready) small_round(host, busy, busy_errors);
  const auto [sent, send_ms] = send.get();
  const auto reply = marlix::json::parse_value(sent.body);
  if (sent.status != 200 || !reply || !(*reply)["ok"].get<bool>()) {
    std::fprintf(stderr, "create_single_frame_tasks_from_batch failed: HTTP %ld %s %s\n", sent.status,
                 sent.error.c_str(), sent.body.substr(0, 300).c_str());
    return 1;
  }

  const double idle_p99 = percentile(idle, 0.99);
  const double busy_p99 = percentile(busy, 0.99);
  std::printf("command_loop_bench: short commands during a %d-payload create_single_frame_tasks_from_batch\n",
              kPayloads);
  std::printf("  the send took %.0f ms\n", send_ms);
  std::printf("  error replies: %d idle, %d during the send\n", idle_errors, busy_errors);
  std::printf("  idle host:   %zu replies, p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", idle.size(), percentile(idle, 0.5),
              idle_p99, percentile(idle, 1.0));
  std::printf("  during send: %zu replies, p50 %.1f ms, p99 %.1f ms, max %.1f ms (target p99 < 100 ms)\n", busy.size(),
              percentile(busy, 0.5), busy_p99, percentile(busy, 1.0));
  if (busy.size() < 100) std::printf("  fewer than 100 replies during the send: the p99 is their maximum\n");
  marlix::bench::ratio_line("short command p99 during a 2,000-payload send (ms)", busy_p99, 100);
  marlix::bench::ratio_line("short command p99 during the send / idle", idle_p99 > 0 ? busy_p99 / idle_p99 : 0, 0);
  return 0;
}
