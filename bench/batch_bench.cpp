// The batch run's costs, printed and never asserted, with the stages the program runs (start, progress and
// completion reports written as the product writes them). Every figure with a target is also a "ratio|" row of
// scripts/bench's closing table.
// 1. 200 items against the simulator answering at once: the wall time against the 0.5 s x 199 the start spacing
//    alone requires (target at most 1.01), and the gaps between item starts as the gate granted them (target:
//    every one at least 500 ms, median at most 505) and as the simulator saw them (reported);
// 2. the core's own time per item: from its start report to its completion report, less the simulator's time
//    answering its requests, with the store on disk (its durable writes included, reported) and the same run with
//    the store and the saved results in memory (target under 5 ms);
// 3. a 100,000-input run at concurrency 20 whose items generate against a server that never answers: the growth
//    of the host's resident memory while the inputs wait (target under 150 MB) and the run's answer after a forced
//    stop (target under 250 ms);
// 4. the same answer for a run of 20 items, all generating (target under 250 ms).
// The reference of both answers, measured in the same run: the same twenty generations against the same server,
// each raced against the stop watch alone, without an item around it; the time from the stop until all ended.
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <future>

#include "await.hpp"
#include "db/schema.hpp"
#include "generation_client/generate.hpp"
#include "generation_client/stop_watch.hpp"
#include "image_fixtures.hpp"
#include "json/reader.hpp"
#include "net/client.hpp"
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
namespace asio = boost::asio;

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

long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return -1;
}

// The closing table's row; more digits than bench::ratio_line where a hundredth hides the difference (1.014).
void row(const std::string& what, double value, double target, const char* digits = "%.2f", bool at_least = false) {
  std::printf("ratio|%s|", what.c_str());
  std::printf(digits, value);
  std::printf("|%.2f|%s\n", target, at_least ? ">=" : "<=");
  std::fflush(stdout);
}

std::vector<double> gaps_of(std::vector<double> instants) {
  std::sort(instants.begin(), instants.end());
  std::vector<double> gaps;
  for (std::size_t k = 1; k < instants.size(); ++k) gaps.push_back(instants[k] - instants[k - 1]);
  return gaps;
}

// A folder in memory for the store of a run measured without its durable writes.
class MemoryDir {
 public:
  MemoryDir() {
    char name[] = "/dev/shm/marlix-bench-XXXXXX";
    if (::mkdtemp(name)) path_ = name;
  }
  ~MemoryDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  MemoryDir(const MemoryDir&) = delete;
  MemoryDir& operator=(const MemoryDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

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

CoreSettings settings_in(const testing::TempDir& dir, const fs::path& data) {
  CoreSettings s = testing::TestCore::make_settings(dir);
  if (!data.empty()) s.dirs.data = data / "data";
  return s;
}

struct Bench {
  // The store goes under `data` when one is given (the run without durable writes), else beside everything else.
  explicit Bench(const fs::path& data = {}) : runtime(2, 2), core(settings_in(dir, data), runtime, host) {
    if (!db::init_database(core.db, core.settings.dirs)) std::printf("database set-up failed\n");
  }
  // The workers and the blocking pool go before the core: a group of writes may still be closing on the pool.
  ~Bench() { runtime.stop(); }
  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;
  testing::TempDir dir;
  runtime::Runtime runtime;
  TimingHost host;
  Core core;
};

// `count` names of one small photo (links to one file, so that a large run costs no disk).
fs::path images(const fs::path& dir, int count) {
  fs::create_directories(dir);
  const fs::path first = dir / "img0.png";
  std::ofstream(first, std::ios::binary) << testing::flat_png(64, 48, 3);
  for (int i = 1; i < count; ++i) {
    std::error_code ec;
    fs::create_hard_link(first, dir / ("img" + std::to_string(i) + ".png"), ec);
    if (ec) std::ofstream(dir / ("img" + std::to_string(i) + ".png"), std::ios::binary) << testing::flat_png(64, 48, 3);
  }
  return dir;
}

struct RunFigures {
  double wall_ms = 0;
  double core_ms_per_item = -1;  // start to completion report less the simulator's time; -1 when none finished
  double reported_ms_per_item = 0;
  double simulator_ms_per_item = 0;
  double cpu_ms_per_item = 0;
  std::vector<double> gate_gaps;
  std::vector<double> simulator_gaps;
  std::vector<double> grant_to_start;  // from each grant to its item's start report (paired in order)
  std::map<std::string, std::pair<double, int>> by_route;  // total ms and count
  std::string reply;
};

RunFigures measured_run(testing::Sim& sim, int items, const fs::path& data) {
  Bench b(data);
  const fs::path in = images(b.dir.path() / "in", items);
  // Without durable writes the results go to memory too: saving one flushes the file and its folder to disk.
  const fs::path out = (data.empty() ? b.dir.path() : data) / "out";
  auto cfg = json::read_from_value<processor::ProcessConfig>(config(in, out, sim));
  DiscardDiagnostics diagnostics;
  std::vector<Clock::time_point> grants;  // appended under the gate's lock
  b.core.start_gate.observe_grants([&grants](Clock::time_point t) { grants.push_back(t); });
  RunFigures f;
  const auto t0 = Clock::now();
  const double cpu0 = cpu_ms();
  const auto reply = testing::run_awaitable(
      b.runtime, processor::run_batch(b.core, diagnostics, processor::batch_item_stages(), std::move(*cfg)));
  f.wall_ms = bench::ms_since(t0);
  f.cpu_ms_per_item = (cpu_ms() - cpu0) / items;
  b.core.start_gate.observe_grants(nullptr);
  f.reply = reply ? reply->dump() : reply.error();
  std::vector<double> grant_ms;
  for (const auto g : grants) grant_ms.push_back(std::chrono::duration<double, std::milli>(g - t0).count());
  f.gate_gaps = gaps_of(grant_ms);
  std::vector<double> arrivals;
  for (const auto& u : sim.log({{"route", "media.upload"}})) arrivals.push_back(u["arrived_ms"].get<double>());
  f.simulator_gaps = gaps_of(arrivals);

  double simulator_ms = 0;
  for (const auto& e : sim.log({{"done", "1"}})) {
    const double ms = e["completed_ms"].get<double>() - e["arrived_ms"].get<double>();
    simulator_ms += ms;
    auto& [total, n] = f.by_route[e["route"].is_string() ? e["route"].get<std::string>() : std::string("other")];
    total += ms;
    ++n;
  }
  std::vector<Clock::time_point> starts;
  for (const auto& [id, t] : b.host.times()) starts.push_back(t.first);
  std::sort(starts.begin(), starts.end());
  for (std::size_t k = 0; k < std::min(starts.size(), grants.size()); ++k) {
    f.grant_to_start.push_back(std::chrono::duration<double, std::milli>(starts[k] - grants[k]).count());
  }
  double reported_ms = 0;
  int measured = 0;
  for (const auto& [id, t] : b.host.times()) {
    if (t.second <= t.first) continue;
    reported_ms += std::chrono::duration<double, std::milli>(t.second - t.first).count();
    ++measured;
  }
  if (measured > 0) {
    f.reported_ms_per_item = reported_ms / measured;
    f.simulator_ms_per_item = simulator_ms / measured;
    f.core_ms_per_item = (reported_ms - simulator_ms) / measured;
  }
  return f;
}

void print_spread(const char* what, const std::vector<double>& gaps) {
  if (gaps.empty()) return;
  std::printf("  %s: min %.1f, median %.1f, max %.1f ms\n", what, *std::min_element(gaps.begin(), gaps.end()),
              bench::median(gaps), *std::max_element(gaps.begin(), gaps.end()));
}

// Answers the core's own time per item, its durable writes included.
double bench_run(testing::Sim& sim) {
  constexpr int kItems = 200;
  const RunFigures f = measured_run(sim, kItems, {});
  std::printf("batch run, %d items, concurrency 3, the simulator answering at once: %s\n", kItems, f.reply.c_str());
  const double ratio = f.wall_ms / (500.0 * (kItems - 1));
  std::printf("  wall %.0f ms, ratio wall / (0.5 s x %d) %.4f (target <= 1.01)\n", f.wall_ms, kItems - 1, ratio);
  row("batch 200 items: wall / (0.5 s x 199)", ratio, 1.01, "%.4f");
  print_spread("start gaps as the gate granted them (target: every one >= 500, median <= 505)", f.gate_gaps);
  print_spread("start gaps as the simulator saw them (reported)", f.simulator_gaps);
  // What spreads the simulator's gaps: an item's first request leaves after its start report is written.
  print_spread("from a grant to its item's start report, written", f.grant_to_start);
  if (!f.grant_to_start.empty()) {
    row("batch from a grant to its item's start report, median (ms)", bench::median(f.grant_to_start), 0);
  }
  if (!f.gate_gaps.empty()) {
    row("batch start gap at the gate, shortest (ms)", *std::min_element(f.gate_gaps.begin(), f.gate_gaps.end()), 500,
        "%.2f", true);
    row("batch start gap at the gate, median (ms)", bench::median(f.gate_gaps), 505);
  }
  if (!f.simulator_gaps.empty()) {
    row("batch start gap at the simulator, shortest (ms)",
        *std::min_element(f.simulator_gaps.begin(), f.simulator_gaps.end()), 0);
    row("batch start gap at the simulator, median (ms)", bench::median(f.simulator_gaps), 0);
  }
  std::printf(
      "  the core's own time per item, the store's durable writes included: %.2f ms (start to completion report "
      "%.2f ms, simulator %.2f ms)\n",
      f.core_ms_per_item, f.reported_ms_per_item, f.simulator_ms_per_item);
  row("batch core time per item, durable store (ms)", f.core_ms_per_item, 0);
  std::printf("  the simulator's time per request:");
  for (const auto& [route, t] : f.by_route)
    std::printf(" %s %.2f ms (%d)", route.c_str(), t.first / t.second, t.second);
  std::printf("\n");
  std::printf("  the core's processor time per item: %.2f ms (user + system of the whole process)\n",
              f.cpu_ms_per_item);
  return f.core_ms_per_item;
}

// Answers the core's own time per item without durable writes; -1 when there is no folder in memory.
double bench_core_without_durable_writes(testing::Sim& sim) {
  constexpr int kItems = 40;
  const MemoryDir memory;
  if (memory.path().empty()) {
    std::printf("no folder in /dev/shm: the run without durable writes is left out\n");
    return -1;
  }
  const RunFigures f = measured_run(sim, kItems, memory.path());
  std::printf("batch run, %d items, the store and the results in memory (no flush to disk): %s\n", kItems,
              f.reply.c_str());
  std::printf(
      "  the core's own time per item: %.2f ms (start to completion report %.2f ms, simulator %.2f ms; "
      "target < 5)\n",
      f.core_ms_per_item, f.reported_ms_per_item, f.simulator_ms_per_item);
  row("batch core time per item, without durable writes (ms)", f.core_ms_per_item, 5);
  return f.core_ms_per_item;
}

// The request an item of `config` makes for `input`.
GenerationRequest generation_of(const processor::ProcessConfig& c, net::HttpClient& client, const fs::path& input) {
  GenerationRequest r;
  r.client = &client;
  r.backend = c.backend;
  r.cloud_server = c.cloud_server;
  r.token = c.token;
  r.output_dir = c.output_dir;
  r.prompt = c.prompt;
  r.model = c.model;
  r.aspect_ratio = c.aspect_ratio;
  r.input_path = input.string();
  return r;
}

// `count` generations that the server never answers, each raced against the stop watch on a strand of its own as an
// item's is, with nothing else around them: the time from the forced stop until the last one ended.
double bare_forced_stop_ms(testing::Sim& sim, int count) {
  Bench b;
  const fs::path in = images(b.dir.path() / "in", 1);
  auto cfg = json::read_from_value<processor::ProcessConfig>(config(in, b.dir.path() / "out", sim));
  sim.script(json::Value{{"route", "generate.sync"}, {"fault", "hang_no_answer"}, {"times", nullptr}});
  net::HttpClient client(b.core.http, net::batch_run_profile());
  DiscardDiagnostics diagnostics;
  std::atomic<int> left{count};
  std::promise<void> all_ended;
  for (int k = 0; k < count; ++k) {
    asio::awaitable<GenerationOutcome> work =
        generate_and_save(b.core.generation_services(), diagnostics, generation_of(*cfg, client, in / "img0.png"));
    asio::co_spawn(asio::make_strand(b.runtime.executor()),
                   unless_forced_stop(ForcedStops::batch_flag(b.core.run_control), std::move(work)),
                   [&left, &all_ended](std::exception_ptr, const std::optional<GenerationOutcome>&) {
                     if (--left == 0) all_ended.set_value();
                   });
  }
  sim.wait_for({{"route", "generate.sync"}}, count, 120000);
  const auto stopped_at = Clock::now();
  b.core.run_control.request_force_stop();
  all_ended.get_future().wait();
  const double ms = bench::ms_since(stopped_at);
  sim.reset();
  return ms;
}

// A run of `items` inputs at `concurrency`, every generation left unanswered; once `concurrency` of them wait for
// their answers, the memory grown since before the run and the time the run takes to answer a forced stop, beside
// the reference's time.
void bench_forced_stop(testing::Sim& sim, int items, int concurrency, const std::string& name) {
  const double reference_ms = bare_forced_stop_ms(sim, concurrency);
  Bench b;
  const fs::path in = images(b.dir.path() / "in", items);
  json::Value c = config(in, b.dir.path() / "out", sim);
  c["concurrency"] = concurrency;
  auto cfg = json::read_from_value<processor::ProcessConfig>(c);
  sim.script(json::Value{{"route", "generate.sync"}, {"fault", "hang_no_answer"}, {"times", nullptr}});
  DiscardDiagnostics diagnostics;
  const long before = status_kib("VmRSS");
  long waiting = -1;
  Clock::time_point stopped_at;
  std::thread stopper([&] {
    sim.wait_for({{"route", "generate.sync"}}, concurrency, 120000);
    waiting = status_kib("VmRSS");
    stopped_at = Clock::now();
    b.core.run_control.request_force_stop();
  });
  const auto reply = testing::run_awaitable(
      b.runtime, processor::run_batch(b.core, diagnostics, processor::batch_item_stages(), std::move(*cfg)));
  const double answer_ms = bench::ms_since(stopped_at);
  stopper.join();
  const double growth_mb = (waiting - before) / 1024.0;
  std::printf("batch run of %d inputs at concurrency %d, generating against a server that never answers: %s\n", items,
              concurrency, reply ? reply->dump().c_str() : "failed");
  std::printf("  resident memory with %d generating and the rest waiting: +%.1f MB (%.1f MB before the run)\n",
              concurrency, growth_mb, before / 1024.0);
  std::printf(
      "  answered %.0f ms after the forced stop (target < 250); the same %d generations raced against the stop "
      "watch alone ended %.0f ms after it\n",
      answer_ms, concurrency, reference_ms);
  if (items > concurrency) row("batch " + name + ": host RSS growth (MB)", growth_mb, 150);
  row("batch " + name + ": forced stop reply (ms)", answer_ms, 250);
  row("batch " + name + ": the same generations under the bare stop watch, all ended (ms)", reference_ms, 0);
  row("batch " + name + ": forced stop reply / the bare stop watch", answer_ms / reference_ms, 0);
}

}  // namespace

// With an argument, only that part runs ("run", "memory" or "stop"), e.g. to profile it alone.
int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  const auto wanted = [&only](const char* part) { return only.empty() || only == part; };
  testing::Sim sim;
  double durable_ms = -1;
  double memory_ms = -1;
  if (wanted("run")) {
    sim.config(json::Value{{"generation_ms", 0}});
    durable_ms = bench_run(sim);
    sim.reset();
  }
  if (wanted("memory")) {
    sim.config(json::Value{{"generation_ms", 0}});
    memory_ms = bench_core_without_durable_writes(sim);
    sim.reset();
  }
  // The store's own cost, apart from the core's: its connection settings are fixed, so each commit flushes to disk.
  if (durable_ms >= 0 && memory_ms >= 0) {
    std::printf("the store's durable writes per item: %.2f ms (the first run less the second)\n",
                durable_ms - memory_ms);
    row("batch store's durable writes per item (ms)", durable_ms - memory_ms, 0);
  }
  if (wanted("stop")) {
    bench_forced_stop(sim, 20, 20, "20 items generating");
    sim.reset();
    bench_forced_stop(sim, 100000, 20, "100,000 inputs");
  }
  return 0;
}
