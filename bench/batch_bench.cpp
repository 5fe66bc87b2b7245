// The batch run's costs, printed and never asserted, with the stages the program runs (start, progress and
// completion reports written as the product writes them). Every figure with a target is also a "ratio|" row of
// scripts/bench's closing table. The process sets its allocator up as the program's main does.
// 1. 200 items against the simulator answering at once: the wall time against the 0.5 s x 199 the start spacing
//    alone requires (target at most 1.01), and the gaps between item starts as the gate granted them (target:
//    every one at least 500 ms, median at most 505) and as the simulator saw them (reported);
// 2. the core's own time per item: from its start report to its completion report, less the simulator's time
//    answering its requests, with the store on disk (its durable writes included, reported) and the same run with
//    the store and the saved results in memory (target under 5 ms). Beside the latter, the same for its generation
//    alone (the same requests through the same client to the same simulator, its photo prepared beforehand as an
//    item's is, its result saved beside the items'), one such generation between every two item starts: what the
//    gateway and the machine's wake-ups take of an item, apart from the processor's own part (both reported);
// 3. a 100,000-input run at concurrency 20 whose items generate against a server that never answers: the growth
//    of the host's resident memory while the inputs wait (target under 150 MB) and the run's answer after a forced
//    stop (target under 250 ms);
// 4. the same answer for a run of 20 items, all generating (target under 250 ms).
// The reference of both answers, measured in the same run: the same twenty generations against the same server,
// each raced against the stop watch alone, without an item around it; the time from the stop until all ended.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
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
#include "server_generation/media_upload.hpp"
#include "shell/common/process_memory.hpp"
#include "sim.hpp"
#include "temp_dir.hpp"
#include "test_core.hpp"
#include "timing.hpp"

namespace fs = std::filesystem;
using namespace marlix;
using bench::Clock;
using bench::cpu_ms;
namespace asio = boost::asio;

namespace {

// Notes when each item's report reaches the page. The reports are read after the run: on the item's thread this
// host only keeps the text, as a page's host hands it on, so that the measured item does not pay for the bench.
class TimingHost final : public Host {
 public:
  void emit_event(std::string_view name, std::string payload_json) override {
    if (name != "batch-item-event") return;
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    reports_.emplace_back(now, std::move(payload_json));
  }
  DialogAnswer run_dialog(const DialogRequest&) override { return {}; }
  // Each item's start and completion report.
  std::map<std::string, std::pair<Clock::time_point, Clock::time_point>> times() const {
    std::lock_guard lock(mutex_);
    std::map<std::string, std::pair<Clock::time_point, Clock::time_point>> times;
    for (const auto& [at, payload] : reports_) {
      const json::Value e = json::Value::parse(payload);
      auto& t = times[e["itemId"].get<std::string>()];
      if (e["type"] == "item_started") t.first = at;
      if (e["type"] == "item_completed") t.second = at;
    }
    return times;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<Clock::time_point, std::string>> reports_;
};

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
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

// `count` names of one small photo (links to one file, so that a large run costs no disk), "{stem}{k}.png".
fs::path images(const fs::path& dir, int count, const std::string& stem = "img") {
  fs::create_directories(dir);
  const auto name = [&](int k) { return dir / (stem + std::to_string(k) + ".png"); };
  std::ofstream(name(0), std::ios::binary) << testing::flat_png(64, 48, 3);
  for (int i = 1; i < count; ++i) {
    std::error_code ec;
    fs::create_hard_link(name(0), name(i), ec);
    if (ec) std::ofstream(name(i), std::ios::binary) << testing::flat_png(64, 48, 3);
  }
  return dir;
}

// A stretch of work on our clock, and the simulator's time answering the requests that arrived within it.
struct Window {
  Clock::time_point from;
  Clock::time_point to;
  double simulator_ms = 0;
  double own_ms() const { return ms_between(from, to) - simulator_ms; }
};

// Where the simulator's clock (milliseconds since it started) begins on ours: requests timed on both, the one of
// the shortest round trip taken. It is off by at most half that round trip, far less than the quarter of a second
// between two windows.
Clock::time_point simulator_epoch(testing::Sim& sim) {
  std::optional<Clock::time_point> epoch;
  Clock::duration shortest = Clock::duration::max();
  for (int k = 0; k < 5; ++k) {
    const auto before = Clock::now();
    sim.control("GET", "/api/official-specials");
    const auto after = Clock::now();
    const json::Value seen = sim.log({{"route", "official_specials"}});
    const std::chrono::duration<double, std::milli> arrived(seen.back()["arrived_ms"].get<double>());
    if (after - before >= shortest) continue;
    shortest = after - before;
    epoch = before + (after - before) / 2 - std::chrono::duration_cast<Clock::duration>(arrived);
  }
  return *epoch;
}

// Adds each finished request of the simulator's log to the window it arrived in, or the nearest one.
void add_simulator_time(testing::Sim& sim, const std::vector<Window*>& windows) {
  if (windows.empty()) return;
  const Clock::time_point epoch = simulator_epoch(sim);
  const auto at = [epoch](const json::Value& ms) {
    return epoch +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ms.get<double>()));
  };
  const auto distance = [](const Window& w, Clock::time_point t) {
    if (t < w.from) return w.from - t;
    return t > w.to ? t - w.to : Clock::duration::zero();
  };
  for (const auto& e : sim.log({{"done", "1"}})) {
    if (e["route"] == "official_specials") continue;
    const Clock::time_point arrived = at(e["arrived_ms"]);
    Window* nearest = *std::min_element(windows.begin(), windows.end(), [&](const Window* a, const Window* b) {
      return distance(*a, arrived) < distance(*b, arrived);
    });
    nearest->simulator_ms += ms_between(arrived, at(e["completed_ms"]));
  }
}

double mean(const std::vector<double>& v) {
  double total = 0;
  for (const double x : v) total += x;
  return v.empty() ? 0 : total / static_cast<double>(v.size());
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

// The reference of the processor's own time: `count` generations, one every 500 ms from `first`, each of
// "lone{k}.png" in `inputs` as an item of `config` asks for it, through a client of the run's profile, with its
// photo prepared before its turn as an item's is and its progress lines sent to the same host. The window of each
// that saved its result.
asio::awaitable<std::vector<Window>> lone_generations(Bench& b, DiagnosticsSink& diagnostics,
                                                      processor::ProcessConfig config, fs::path inputs, int count,
                                                      Clock::time_point first) {
  net::HttpClient client(b.core.http, net::batch_run_profile());
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::vector<Window> windows;
  for (int k = 0; k < count; ++k) {
    const fs::path input = inputs / ("lone" + std::to_string(k) + ".png");
    server_generation::MediaUpload originals;
    originals.kind = "originals";
    const GatewayContext gateway{b.core.runtime, diagnostics};
    const std::string input_text = input.string();
    auto prepared = co_await server_generation::prepare_local_upload(gateway, originals, input_text);
    timer.expires_at(first + k * kRequestStartInterval);
    co_await timer.async_wait(asio::use_awaitable);
    GenerationRequest request = generation_of(config, client, input);
    request.progress_sink = &b.core.host;
    if (prepared) request.prepared_input = std::move(*prepared);
    Window w;
    w.from = Clock::now();
    const GenerationOutcome outcome =
        co_await generate_and_save(b.core.generation_services(), diagnostics, std::move(request));
    w.to = Clock::now();
    if (outcome.saved) windows.push_back(w);
  }
  co_return windows;
}

struct RunFigures {
  double wall_ms = 0;
  double cpu_ms_per_item = 0;
  // Per finished item: from its start to its completion report, less the simulator's time answering its requests.
  std::vector<double> item_ms;
  double reported_ms_per_item = 0;   // start to completion report, the mean
  double simulator_ms_per_item = 0;  // the mean
  std::vector<double> lone_ms;       // the same for each generation of the reference, when it ran
  std::vector<double> gate_gaps;
  std::vector<double> simulator_gaps;
  std::vector<double> grant_to_start;  // from each grant to its item's start report (paired in order)
  std::map<std::string, std::pair<double, int>> by_route;  // total ms and count
  std::string reply;
};

// The figures of one run of `items` inputs, with its store under `data` when one is given. With `lone_reference`,
// the generations of the reference run meanwhile, each halfway between two item starts.
RunFigures measured_run(testing::Sim& sim, int items, const fs::path& data, bool lone_reference = false) {
  Bench b(data);
  const fs::path in = images(b.dir.path() / "in", items);
  const fs::path lone_in = b.dir.path() / "lone";
  if (lone_reference) images(lone_in, items, "lone");
  // Without durable writes the results go to memory too: saving one flushes the file and its folder to disk.
  const fs::path out = (data.empty() ? b.dir.path() : data) / "out";
  auto cfg = json::read_from_value<processor::ProcessConfig>(config(in, out, sim));
  DiscardDiagnostics diagnostics;
  std::vector<Clock::time_point> grants;  // appended under the gate's lock
  b.core.start_gate.observe_grants([&grants](Clock::time_point t) { grants.push_back(t); });
  RunFigures f;
  const auto t0 = Clock::now();
  std::future<std::vector<Window>> lone;
  if (lone_reference) {
    lone = asio::co_spawn(asio::make_strand(b.runtime.executor()),
                          lone_generations(b, diagnostics, *cfg, lone_in, items, t0 + kRequestStartInterval / 2),
                          asio::use_future);
  }
  const double cpu0 = cpu_ms();
  const auto reply = testing::run_awaitable(
      b.runtime, processor::run_batch(b.core, diagnostics, processor::batch_item_stages(), std::move(*cfg)));
  f.wall_ms = bench::ms_since(t0);
  f.cpu_ms_per_item = (cpu_ms() - cpu0) / items;
  std::vector<Window> lone_windows = lone.valid() ? lone.get() : std::vector<Window>{};
  b.core.start_gate.observe_grants(nullptr);
  f.reply = reply ? reply->dump() : reply.error();
  std::vector<double> grant_ms;
  for (const auto g : grants) grant_ms.push_back(ms_between(t0, g));
  f.gate_gaps = gaps_of(grant_ms);
  std::vector<double> arrivals;
  for (const auto& u : sim.log({{"route", "media.upload"}})) arrivals.push_back(u["arrived_ms"].get<double>());
  if (!lone_reference) f.simulator_gaps = gaps_of(arrivals);
  for (const auto& e : sim.log({{"done", "1"}})) {
    auto& [total, n] = f.by_route[e["route"].is_string() ? e["route"].get<std::string>() : std::string("other")];
    total += e["completed_ms"].get<double>() - e["arrived_ms"].get<double>();
    ++n;
  }

  const auto times = b.host.times();
  std::vector<Clock::time_point> starts;
  for (const auto& [id, t] : times) starts.push_back(t.first);
  std::sort(starts.begin(), starts.end());
  for (std::size_t k = 0; k < std::min(starts.size(), grants.size()); ++k) {
    f.grant_to_start.push_back(ms_between(grants[k], starts[k]));
  }
  std::vector<Window> item_windows;
  for (const auto& [id, t] : times) {
    if (t.second > t.first) item_windows.push_back(Window{t.first, t.second});
  }
  std::vector<Window*> windows;
  for (Window& w : item_windows) windows.push_back(&w);
  for (Window& w : lone_windows) windows.push_back(&w);
  add_simulator_time(sim, windows);
  std::vector<double> reported;
  std::vector<double> simulator;
  for (const Window& w : item_windows) {
    f.item_ms.push_back(w.own_ms());
    reported.push_back(ms_between(w.from, w.to));
    simulator.push_back(w.simulator_ms);
  }
  f.reported_ms_per_item = mean(reported);
  f.simulator_ms_per_item = mean(simulator);
  for (const Window& w : lone_windows) f.lone_ms.push_back(w.own_ms());
  return f;
}

void print_spread(const char* what, const std::vector<double>& gaps) {
  if (gaps.empty()) return;
  std::printf("  %s: min %.1f, median %.1f, max %.1f ms\n", what, *std::min_element(gaps.begin(), gaps.end()),
              bench::median(gaps), *std::max_element(gaps.begin(), gaps.end()));
}

// Answers the core's own time per item (the mean), the durable writes included.
double bench_run(testing::Sim& sim) {
  constexpr int kItems = 200;
  const RunFigures f = measured_run(sim, kItems, {});
  std::printf("batch run, %d items, concurrency 3, the simulator answering at once: %s\n", kItems, f.reply.c_str());
  const double ratio = f.wall_ms / (500.0 * (kItems - 1));
  std::printf("  wall %.0f ms, ratio wall / (0.5 s x %d) %.4f (target <= 1.01)\n", f.wall_ms, kItems - 1, ratio);
  bench::row("batch 200 items: wall / (0.5 s x 199)", ratio, "<=", 1.01, "", 4);
  print_spread("start gaps as the gate granted them (target: every one >= 500, median <= 505)", f.gate_gaps);
  print_spread("start gaps as the simulator saw them (reported)", f.simulator_gaps);
  // What spreads the simulator's gaps: an item's first request leaves after its start report is written.
  print_spread("from a grant to its item's start report, written", f.grant_to_start);
  if (!f.grant_to_start.empty()) {
    bench::row("batch from a grant to its item's start report, median", bench::median(f.grant_to_start), "<=", 0, "ms");
  }
  // At the gate with their targets; at the simulator reported.
  const auto gap_rows = [](const std::string& where, const std::vector<double>& gaps, bool targets) {
    if (gaps.empty()) return;
    bench::row("batch start gap " + where + ", shortest", *std::min_element(gaps.begin(), gaps.end()),
               ">=", targets ? 500 : 0, "ms");
    bench::row("batch start gap " + where + ", median", bench::median(gaps), "<=", targets ? 505 : 0, "ms");
  };
  gap_rows("at the gate", f.gate_gaps, true);
  gap_rows("at the simulator", f.simulator_gaps, false);
  const double item_ms = f.item_ms.empty() ? -1 : mean(f.item_ms);
  std::printf(
      "  the core's own time per item, the durable writes included: %.2f ms, median %.2f (start to completion "
      "report %.2f ms, simulator %.2f ms, the means)\n",
      item_ms, f.item_ms.empty() ? -1 : bench::median(f.item_ms), f.reported_ms_per_item, f.simulator_ms_per_item);
  bench::row("batch core time per item, durable store", item_ms, "<=", 0, "ms");
  std::printf("  the simulator's time per request:");
  for (const auto& [route, t] : f.by_route)
    std::printf(" %s %.2f ms (%d)", route.c_str(), t.first / t.second, t.second);
  std::printf("\n");
  std::printf("  the core's processor time per item: %.2f ms (user + system of the whole process)\n",
              f.cpu_ms_per_item);
  return item_ms;
}

// Answers the core's own time per item (the mean) without durable writes; -1 when there is no folder in memory.
double bench_processor_own_time(testing::Sim& sim) {
  constexpr int kItems = 40;
  const MemoryDir memory;
  if (memory.path().empty()) {
    std::printf("no folder in /dev/shm: the run without durable writes is left out\n");
    return -1;
  }
  const RunFigures f = measured_run(sim, kItems, memory.path(), true);
  std::printf("batch run, %d items, the store and the results in memory (no flush to disk): %s\n", kItems,
              f.reply.c_str());
  if (f.item_ms.empty() || f.lone_ms.empty()) {
    std::printf("  no item or no generation of the reference finished\n");
    bench::row("batch core time per item, without durable writes", -1, "<", 5, "ms");
    return -1;
  }
  const double item_ms = mean(f.item_ms);
  const double lone_ms = bench::median(f.lone_ms);
  std::printf(
      "  the core's own time per item: %.2f ms, median %.2f (start to completion report %.2f ms, simulator %.2f ms, "
      "the means; target < 5)\n",
      item_ms, bench::median(f.item_ms), f.reported_ms_per_item, f.simulator_ms_per_item);
  std::printf(
      "  of which its generation alone, less the simulator's time: median %.2f ms, mean %.2f (%zu generations)\n",
      lone_ms, mean(f.lone_ms), f.lone_ms.size());
  std::printf("  the rest, the processor's own part: %.2f ms (the medians)\n", bench::median(f.item_ms) - lone_ms);
  bench::row("batch core time per item, without durable writes", item_ms, "<", 5, "ms");
  bench::row("batch its generation alone less the simulator, without durable writes, median", lone_ms, "<=", 0, "ms");
  bench::row("batch core time per item less its generation alone, without durable writes, medians",
             bench::median(f.item_ms) - lone_ms, "<=", 0, "ms");
  return item_ms;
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
  if (items > concurrency) bench::row("batch " + name + ": host RSS growth", growth_mb, "<", 150, "MB");
  bench::row("batch " + name + ": forced stop reply", answer_ms, "<", 250, "ms");
  bench::row("batch " + name + ": the same generations under the bare stop watch, all ended", reference_ms, "<=", 0,
             "ms");
  bench::row("batch " + name + ": forced stop reply / the bare stop watch", answer_ms / reference_ms, "<=", 0);
}

}  // namespace

// With an argument, only that part runs ("run", "memory" or "stop"), e.g. to profile it alone.
int main(int argc, char** argv) {
  shell::keep_large_buffers();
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
    memory_ms = bench_processor_own_time(sim);
    sim.reset();
  }
  // The store's own cost, apart from the core's: its connection settings are fixed, so each commit flushes to disk;
  // saving a result flushes the file and its folder.
  if (durable_ms >= 0 && memory_ms >= 0) {
    std::printf(
        "the durable writes per item, the store's and the saved result's: %.2f ms (the first run less the "
        "second)\n",
        durable_ms - memory_ms);
    bench::row("batch durable writes per item, the store's and the saved result's", durable_ms - memory_ms, "<=", 0,
               "ms");
  }
  if (wanted("stop")) {
    bench_forced_stop(sim, 20, 20, "20 items generating");
    sim.reset();
    bench_forced_stop(sim, 100000, 20, "100,000 inputs");
  }
  return 0;
}
