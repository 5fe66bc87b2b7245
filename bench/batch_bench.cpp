// The batch run's costs, printed and never asserted, with the stages the program runs (start, progress and
// completion reports written as the product writes them):
// 1. 200 items against the simulator answering at once: the wall time against the 0.5 s × 199 the start spacing
//    alone requires (target at most 1.01), and the gaps between item starts as the simulator saw them (target
//    within [500, 510] ms);
// 2. the core's own time per item: from its start report to its completion report, less the simulator's time
//    answering its requests (target under 5 ms);
// 3. the peak resident memory of a 1000-item run with every item spawned and waiting (target under 200 MB);
// 4. the answer of a run whose 20 items all generate against a server that never answers, after a forced stop,
//    as a ratio to the 200 ms watch period (target under 1.25, i.e. 250 ms).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "await.hpp"
#include "db/schema.hpp"
#include "image_fixtures.hpp"
#include "json/reader.hpp"
#include "processor/batch_run.hpp"
#include "processor/item_stages.hpp"
#include "runtime/runtime.hpp"
#include "sim.hpp"
#include "temp_dir.hpp"
#include "test_core.hpp"
#include "timing.hpp"

namespace fs = std::filesystem;
using namespace marlix;
using bench::Clock;

namespace {

// Notes when each item's start and completion reports reach the page.
class TimingHost final : public Host {
 public:
  void emit_event(std::string_view name, std::string payload_json) override {
    if (name != "batch-item-event") return;
    const auto now = Clock::now();
    const json::Value e = json::Value::parse(payload_json);
    std::lock_guard lock(mutex_);
    auto& t = times_[e["itemId"].get<std::string>()];
    if (e["type"] == "item_started") t.first = now;
    if (e["type"] == "item_completed") t.second = now;
    ++events_;
  }
  DialogAnswer run_dialog(const DialogRequest&) override { return {}; }
  std::map<std::string, std::pair<Clock::time_point, Clock::time_point>> times() const {
    std::lock_guard lock(mutex_);
    return times_;
  }
  std::size_t events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::pair<Clock::time_point, Clock::time_point>> times_;
  std::size_t events_ = 0;
};

// User and system time of the whole process: unlike the wall time it does not grow while a loaded machine keeps
// the core waiting for a processor.
double cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

json::Value config(const fs::path& in, const fs::path& out, const testing::Sim& sim) {
  return json::Value{{"backend", "xais"},
                     {"base_url", ""},
                     {"api_key", ""},
                     {"model", "gpt-image-2"},
                     {"input_dir", in.string()},
                     {"output_dir", out.string()},
                     {"prompt", "换成白底"},
                     {"aspect_ratio", "1:1"},
                     {"is_refine_mode", false},
                     {"concurrency", 3},
                     {"persistent_mode", false},
                     {"move_processed_inputs", false},
                     {"cloud_server", sim.url()},
                     {"token", "simtok-demo-00000000000000000000"}};
}

struct Bench {
  Bench() : runtime(2, 2), core(testing::TestCore::make_settings(dir), runtime, host) {
    if (!db::init_database(core.db, core.settings.dirs)) std::printf("database set-up failed\n");
  }
  testing::TempDir dir;
  runtime::Runtime runtime;
  TimingHost host;
  Core core;
};

fs::path images(const fs::path& dir, int count) {
  fs::create_directories(dir);
  const std::string png = testing::flat_png(64, 48, 3);
  for (int i = 0; i < count; ++i) std::ofstream(dir / ("img" + std::to_string(i) + ".png"), std::ios::binary) << png;
  return dir;
}

void bench_run(testing::Sim& sim) {
  constexpr int kItems = 200;
  Bench b;
  const fs::path in = images(b.dir.path() / "in", kItems);
  auto cfg = json::read_from_value<processor::ProcessConfig>(config(in, b.dir.path() / "out", sim));
  DiscardDiagnostics diagnostics;
  const auto t0 = Clock::now();
  const double cpu0 = cpu_ms();
  const auto reply = testing::run_awaitable(
      b.runtime, processor::run_batch(b.core, diagnostics, processor::batch_item_stages(), std::move(*cfg)));
  const double wall_ms = bench::ms_since(t0);
  const double cpu_per_item = (cpu_ms() - cpu0) / kItems;
  std::printf("batch run, %d items, concurrency 3, the simulator answering at once: %s\n", kItems,
              reply ? reply->dump().c_str() : reply.error().c_str());
  std::printf("  wall %.0f ms, ratio wall / (0.5 s x %d) %.4f (target <= 1.01)\n", wall_ms, kItems - 1,
              wall_ms / (500.0 * (kItems - 1)));

  const json::Value uploads = sim.log({{"route", "media.upload"}});
  std::vector<double> starts;
  for (const auto& u : uploads) starts.push_back(u["arrived_ms"].get<double>());
  std::sort(starts.begin(), starts.end());
  std::vector<double> gaps;
  for (std::size_t k = 1; k < starts.size(); ++k) gaps.push_back(starts[k] - starts[k - 1]);
  if (!gaps.empty()) {
    std::printf("  start gaps at the simulator: min %.1f, median %.1f, max %.1f ms (target within [500, 510])\n",
                *std::min_element(gaps.begin(), gaps.end()), bench::median(gaps),
                *std::max_element(gaps.begin(), gaps.end()));
  }

  double simulator_ms = 0;
  std::map<std::string, std::pair<double, int>> by_route;  // total ms and count
  for (const auto& e : sim.log({{"done", "1"}})) {
    const double ms = e["completed_ms"].get<double>() - e["arrived_ms"].get<double>();
    simulator_ms += ms;
    auto& [total, n] = by_route[e["route"].is_string() ? e["route"].get<std::string>() : std::string("other")];
    total += ms;
    ++n;
  }
  double reported_ms = 0;
  int measured = 0;
  for (const auto& [id, t] : b.host.times()) {
    if (t.second <= t.first) continue;
    reported_ms += std::chrono::duration<double, std::milli>(t.second - t.first).count();
    ++measured;
  }
  if (measured > 0) {
    std::printf(
        "  the core's own time per item: %.2f ms (start to completion report %.2f ms, simulator %.2f ms; "
        "target < 5)\n",
        (reported_ms - simulator_ms) / measured, reported_ms / measured, simulator_ms / measured);
  }
  std::printf("  the simulator's time per request:");
  for (const auto& [route, t] : by_route) std::printf(" %s %.2f ms (%d)", route.c_str(), t.first / t.second, t.second);
  std::printf("\n");
  std::printf("  the core's processor time per item: %.2f ms (user + system of the whole process)\n", cpu_per_item);
}

void bench_memory(testing::Sim& sim) {
  constexpr int kItems = 1000;
  Bench b;
  const fs::path in = images(b.dir.path() / "in", kItems);
  auto cfg = json::read_from_value<processor::ProcessConfig>(config(in, b.dir.path() / "out", sim));
  DiscardDiagnostics diagnostics;
  const long before = peak_rss_kib();
  // All 1000 tasks are spawned at once and wait for permits; after forty reports (an item makes four) the run is
  // stopped, and the waiting ones end quietly.
  std::thread stopper([&] {
    while (b.host.events() < 40) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    b.core.run_control.request_stop();
  });
  const auto reply = testing::run_awaitable(
      b.runtime, processor::run_batch(b.core, diagnostics, processor::batch_item_stages(), std::move(*cfg)));
  stopper.join();
  std::printf("batch run of %d items, stopped after ten: %s\n", kItems, reply ? reply->dump().c_str() : "failed");
  std::printf("  peak resident memory %.1f MB (before the run %.1f MB; target < 200 MB)\n", peak_rss_kib() / 1024.0,
              before / 1024.0);
}

void bench_forced_stop(testing::Sim& sim) {
  constexpr int kItems = 20;
  Bench b;
  const fs::path in = images(b.dir.path() / "in", kItems);
  json::Value c = config(in, b.dir.path() / "out", sim);
  c["concurrency"] = kItems;
  auto cfg = json::read_from_value<processor::ProcessConfig>(c);
  sim.script(json::Value{{"route", "generate.sync"}, {"fault", "hang_no_answer"}, {"times", nullptr}});
  DiscardDiagnostics diagnostics;
  Clock::time_point stopped_at;
  std::thread stopper([&] {
    sim.wait_for({{"route", "generate.sync"}}, kItems, 60000);
    stopped_at = Clock::now();
    b.core.run_control.request_force_stop();
  });
  const auto reply = testing::run_awaitable(
      b.runtime, processor::run_batch(b.core, diagnostics, processor::batch_item_stages(), std::move(*cfg)));
  const double answer_ms = bench::ms_since(stopped_at);
  stopper.join();
  std::printf("batch run of %d items generating against a server that never answers, forced stop: %s\n", kItems,
              reply ? reply->dump().c_str() : "failed");
  std::printf("  answered %.0f ms after the stop, ratio to the 200 ms watch %.2f (target < 1.25)\n", answer_ms,
              answer_ms / 200.0);
}

}  // namespace

int main() {
  testing::Sim sim;
  sim.config(json::Value{{"generation_ms", 0}});
  bench_run(sim);
  sim.reset();
  sim.config(json::Value{{"generation_ms", 0}});
  bench_memory(sim);
  sim.reset();
  bench_forced_stop(sim);
  return 0;
}
