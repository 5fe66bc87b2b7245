// The diagnostics log during a simulated batch run: 20,000 entries from four item tasks at once. The time a
// caller spends in record_event must not grow with the length of the run (the background writer encrypts and
// writes, callers never wait for it): the bench prints the mean time per entry of the last thousand
// against the first thousand, and the longest single call, for three runs. As the reference, the same measure
// for the straightforward design that encrypts the whole log and writes it over the file in place inside each
// call, on a tenth of the entries.
#include <sodium.h>
#include <stdlib.h>
#include <sys/types.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "core_state/core.hpp"
#include "crypto/age.hpp"
#include "crypto/bech32.hpp"
#include "diagnostics/diagnostics.hpp"
#include "diagnostics/log.hpp"
#include "json/builders.hpp"
#include "json/writer.hpp"
#include "runtime/runtime.hpp"
#include "support/files.hpp"
#include "timing.hpp"

namespace {

using namespace marlix;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

class NoHost final : public Host {
 public:
  void emit_event(std::string_view, std::string) override {}
  DialogAnswer run_dialog(const DialogRequest&) override { return {}; }
};

std::string fresh_recipient() {
  if (sodium_init() < 0) std::abort();
  std::array<std::uint8_t, 32> secret{};
  crypto::X25519PublicKey pub{};
  randombytes_buf(secret.data(), secret.size());
  crypto_scalarmult_curve25519_base(pub.data(), secret.data());
  return crypto::age_x25519_recipient_text(pub);
}

json::Value item_details(int item, int step) {
  return json::sorted_object({{"attempt", step % 3 + 1},
                              {"backend", "xais_async"},
                              {"elapsed_ms", 1234 + step},
                              {"item_index", item},
                              {"local_path", "/home/user/图片/批量/输入-" + std::to_string(step) + ".png"},
                              {"progress", "⏳ 正在处理中..."},
                              {"task_id", "task-" + std::to_string(item) + "-" + std::to_string(step)}});
}

double mean(const std::vector<double>& v, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += v[i];
  return sum / static_cast<double>(to - from);
}

using marlix::bench::median;

// Means show what callers paid in all; medians show the typical call, unmoved by the odd preemption of a loaded
// machine (which the maximum reports).
void report(const char* name, const std::vector<double>& micros, std::size_t window) {
  const std::vector<double> head(micros.begin(), micros.begin() + static_cast<std::ptrdiff_t>(window));
  const std::vector<double> tail(micros.end() - static_cast<std::ptrdiff_t>(window), micros.end());
  const double first = mean(head, 0, window);
  const double last = mean(tail, 0, window);
  const double first_median = median(head);
  const double last_median = median(tail);
  std::vector<double> sorted = micros;
  std::sort(sorted.begin(), sorted.end());
  const auto over_1ms = std::count_if(sorted.begin(), sorted.end(), [](double us) { return us > 1000; });
  std::printf(
      "%-36s %5zu entries; first/last %zu: mean %7.2f / %7.2f us (ratio %5.2f), median %7.2f / %7.2f us "
      "(ratio %5.2f); p99.9 %7.1f us, max %8.1f us, %ld calls over 1 ms\n",
      name, micros.size(), window, first, last, last / first, first_median, last_median, last_median / first_median,
      sorted[sorted.size() * 999 / 1000], sorted.back(), static_cast<long>(over_1ms));
}

// The log's writer is the one thread the first run start makes.
std::vector<pid_t> own_threads() {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) out.push_back(std::stoi(e.path().filename()));
  std::sort(out.begin(), out.end());
  return out;
}

pid_t the_new_thread(const std::vector<pid_t>& before) {
  std::vector<pid_t> added;
  const std::vector<pid_t> now = own_threads();
  std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(added));
  if (added.size() != 1) {
    std::fprintf(stderr, "expected the run start to make one thread (the writer), it made %zu\n", added.size());
    std::exit(1);
  }
  return added[0];
}

// The scheduler's count of time on a processor, in nanoseconds, for a thread of this process (user and system).
double thread_cpu_seconds(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  double ns = 0;
  if (!(in >> ns)) {
    std::fprintf(stderr, "no schedstat for thread %d\n", static_cast<int>(tid));
    std::exit(1);
  }
  return ns / 1e9;
}

double own_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double process_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/marlix-diagnostics-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path root = tmpl;
  const std::string recipient = fresh_recipient();

  runtime::Runtime rt(2, 2);
  NoHost host;
  CoreSettings settings;
  settings.dirs.data = root / "data";
  settings.diagnostics_recipient = recipient;
  settings.plugin_port = 0;
  Core core(std::move(settings), rt, host);

  constexpr int kItems = 4;
  constexpr int kEntries = 20000;
  constexpr int kRounds = 3;  // each round a run of its own; a loaded machine shows in the spread
  const std::vector<pid_t> threads_before = own_threads();
  pid_t writer = 0;
  for (int round = 0; round < kRounds; ++round) {
    diagnostics::start_diagnostics_run(core.diagnostics, core.settings.dirs,
                                       json::sorted_object({{"batch_run_id", "vorel-" + std::to_string(round)},
                                                            {"image_count", kEntries / 20},
                                                            {"schema_version", 1}}));
    if (round == 0) writer = the_new_thread(threads_before);
    std::vector<double> micros(kEntries);
    std::atomic<int> next{0};
    std::vector<std::thread> items;
    const auto run_start = Clock::now();
    for (int item = 0; item < kItems; ++item) {
      items.emplace_back([&, item] {
        for (int step = 0;; ++step) {
          const int slot = next.fetch_add(1);
          if (slot >= kEntries) return;
          json::Value details = item_details(item, step);
          const auto t0 = Clock::now();
          diagnostics::record_event(core.diagnostics, "info", "item_progress", "第 " + std::to_string(step) + " 步完成",
                                    std::move(details));
          micros[static_cast<std::size_t>(slot)] = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        }
      });
    }
    for (auto& t : items) t.join();
    const double run_ms = std::chrono::duration<double, std::milli>(Clock::now() - run_start).count();
    const auto before = core.diagnostics.writer_counts();
    const auto flush_start = Clock::now();
    core.diagnostics.flush(std::chrono::seconds(60));
    const double flush_ms = std::chrono::duration<double, std::milli>(Clock::now() - flush_start).count();
    const auto counts = core.diagnostics.writer_counts();
    std::error_code ec;
    const auto file_size = fs::file_size(*core.diagnostics.current_file(), ec);
    report("record_event (coalescing writer)", micros, 1000);
    std::printf(
        "  %d entries in %.0f ms from %d callers; %llu rewrites so far (%llu failed); the last one done %.0f ms "
        "after the last entry; file %.1f MiB\n",
        kEntries, run_ms, kItems, static_cast<unsigned long long>(before.writes),
        static_cast<unsigned long long>(counts.failures), flush_ms, static_cast<double>(file_size) / (1 << 20));
  }

  // Paced: a run whose log holds 10 MB already, then 200 entries a second for 5 s, three times. What the log costs
  // is the writer thread's processor time (the kernel's count for that thread, system calls included) and the
  // callers' own time inside record_event, over the wall time. The pacing loop around them is not the log's (a
  // sleep 200 times a second costs a virtual machine a share of a core of its own, and the details of each entry
  // are built there): the process's whole share is printed beside them, and the same loop without the log once,
  // measured alone.
  {
    diagnostics::start_diagnostics_run(core.diagnostics, core.settings.dirs,
                                       json::sorted_object({{"batch_run_id", "vorel-paced"}}));
    std::error_code size_ec;
    for (int step = 0; fs::file_size(*core.diagnostics.current_file(), size_ec) < 10u << 20 || size_ec; ++step) {
      for (int i = 0; i < 2000; ++i) {
        diagnostics::record_event(core.diagnostics, "info", "item_progress", "第 " + std::to_string(step) + " 步完成",
                                  item_details(i % kItems, step));
      }
      core.diagnostics.flush(std::chrono::seconds(60));
    }
    constexpr int kRate = 200;
    constexpr int kSeconds = 5;
    constexpr int kWindows = 3;
    struct Window {
      double wall = 0, writer = 0, callers = 0, process = 0;
      std::uint64_t rewrites = 0;
      double percent(double seconds) const { return 100.0 * seconds / wall; }
    };
    auto paced_window = [&](bool record) {
      Window w;
      const double process_start = process_cpu_seconds();
      const double writer_start = thread_cpu_seconds(writer);
      const auto writes_before = core.diagnostics.writer_counts().writes;
      const auto start = Clock::now();
      for (int i = 0; i < kRate * kSeconds; ++i) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(1000000 / kRate) * i);
        std::string message = "第 " + std::to_string(i) + " 步完成";
        json::Value details = item_details(i % kItems, i);
        if (!record) continue;
        const double t0 = own_cpu_seconds();
        diagnostics::record_event(core.diagnostics, "info", "item_progress", message, std::move(details));
        w.callers += own_cpu_seconds() - t0;
      }
      core.diagnostics.flush(std::chrono::seconds(60));
      w.wall = std::chrono::duration<double>(Clock::now() - start).count();
      w.writer = thread_cpu_seconds(writer) - writer_start;
      w.process = process_cpu_seconds() - process_start;
      w.rewrites = core.diagnostics.writer_counts().writes - writes_before;
      return w;
    };
    const Window alone = paced_window(false);
    std::printf("paced: the loop alone, without the log: the process %.2f %% of one core\n",
                alone.percent(alone.process));
    std::vector<double> shares;
    for (int window = 0; window < kWindows; ++window) {
      const Window w = paced_window(true);
      shares.push_back(w.percent(w.writer + w.callers));
      std::printf(
          "paced: %d entries/s for %d s over a log of %.1f MiB: the writer %.2f %% of one core, the callers in "
          "record_event %.2f %%: the log %.2f %%; the whole process %.2f %%, less the loop alone %.2f %%; %llu "
          "rewrites\n",
          kRate, kSeconds, static_cast<double>(fs::file_size(*core.diagnostics.current_file(), size_ec)) / (1 << 20),
          w.percent(w.writer), w.percent(w.callers), w.percent(w.writer + w.callers), w.percent(w.process),
          w.percent(w.process) - alone.percent(alone.process), static_cast<unsigned long long>(w.rewrites));
    }
    marlix::bench::row("diagnostics writer CPU at 200 entries/s, 10 MB log (% of a core)", median(shares), "<=", 5,
                       "%");
  }

  // Reference: encrypt the whole log and write it over the file in place inside each call, under one lock.
  {
    const fs::path file = root / "reference.age";
    const auto key = crypto::parse_age_x25519_recipient(recipient);
    std::string text;
    std::mutex lock;
    std::vector<double> ref(kEntries / 10);
    for (std::size_t i = 0; i < ref.size(); ++i) {
      std::string line = "{\"details\":" + json::write(item_details(0, static_cast<int>(i))) + "}";
      const auto t0 = Clock::now();
      {
        std::lock_guard guard(lock);
        if (!text.empty()) text += '\n';
        text += line;
        if (auto encrypted = crypto::age_encrypt_x25519(*key, text)) (void)files::write_file_bytes(file, *encrypted);
      }
      ref[i] = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    }
    report("reference (rewrite inside the call)", ref, 100);
  }

  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
