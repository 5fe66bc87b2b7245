// Eight runs of one single-frame task started at once against the simulator answering at once, printed and never
// asserted: the wall time against the 0.5 s × 7 the start spacing alone requires (target at most 1.05), and the
// gaps between the generation requests as the simulator saw them.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "await.hpp"
#include "db/schema.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "run_control/start_gate.hpp"
#include "runtime/runtime.hpp"
#include "sim.hpp"
#include "single_frame_run/run.hpp"
#include "temp_dir.hpp"
#include "test_core.hpp"
#include "timing.hpp"

using namespace marlix;
using bench::Clock;

namespace {

constexpr int kRuns = 8;

single_frame::SingleFrameTaskInput task_input(const testing::Sim& sim, const std::optional<std::string>& id, int n) {
  json::Value in{{"prompt", "a cat"},
                 {"backend", "xais"},
                 {"model", "gpt-image-2"},
                 {"aspectRatio", "1:1"},
                 {"cloudServer", sim.url()},
                 {"token", "simtok-demo-00000000000000000000"},
                 {"candidateId", "bench-" + std::to_string(n)}};
  if (id) in["id"] = *id;
  auto decoded = json::read_whole<single_frame::SingleFrameTaskInput>(json::write(in));
  return decoded ? *decoded : single_frame::SingleFrameTaskInput{};
}

}  // namespace

int main() {
  testing::Sim sim;
  sim.config(json::Value{{"generation_ms", 0}});
  testing::TestCore tc;
  if (!db::init_database(tc.core.db, tc.core.settings.dirs)) std::printf("database set-up failed\n");
  DiscardDiagnostics diagnostics;

  // The task exists before the eight start, as when the page starts several runs of a task it shows.
  auto first = testing::run_awaitable(
      tc.runtime, single_frame::run_single_frame_task(tc.core, diagnostics, task_input(sim, std::nullopt, 0)));
  if (!first) {
    std::printf("first run failed: %s\n", first.error().c_str());
    return 1;
  }
  // A quiet spell, so the first of the eight goes through the gate at once.
  std::this_thread::sleep_for(kRequestStartInterval);
  sim.clear_log();

  const auto t0 = Clock::now();
  std::vector<std::future<Result<single_frame::SingleFrameTaskDto>>> runs;
  for (int i = 1; i <= kRuns; ++i) {
    auto strand = boost::asio::make_strand(tc.runtime.executor());
    runs.push_back(boost::asio::co_spawn(
        strand, single_frame::run_single_frame_task(tc.core, diagnostics, task_input(sim, first->id, i)),
        boost::asio::use_future));
  }
  int completed = 0;
  for (auto& r : runs) {
    auto t = r.get();
    if (t && t->status == "completed") ++completed;
  }
  const double wall_ms = bench::ms_since(t0);
  std::printf("single-frame runs of one task at once: %d, completed %d\n", kRuns, completed);
  std::printf("  wall %.0f ms, ratio wall / (0.5 s x %d) %.4f (target <= 1.05)\n", wall_ms, kRuns - 1,
              wall_ms / (500.0 * (kRuns - 1)));
  bench::ratio_line("8 single-frame runs of one task / (0.5 s x 7)", wall_ms / (500.0 * (kRuns - 1)), 1.05);

  std::vector<double> starts;
  for (const auto& e : sim.log({{"route", "generate.sync"}})) starts.push_back(e["arrived_ms"].get<double>());
  std::sort(starts.begin(), starts.end());
  std::vector<double> gaps;
  for (std::size_t k = 1; k < starts.size(); ++k) gaps.push_back(starts[k] - starts[k - 1]);
  if (!gaps.empty()) {
    std::printf("  start gaps at the simulator (ms):");
    for (double g : gaps) std::printf(" %.1f", g);
    std::printf("\n  min %.1f, median %.1f, max %.1f ms (at least 500)\n", *std::min_element(gaps.begin(), gaps.end()),
                bench::median(gaps), *std::max_element(gaps.begin(), gaps.end()));
  }
  return 0;
}
