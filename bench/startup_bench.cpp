// Start-up of the window: time from process start to the page's first command, and the memory of the program
// and its web engine processes at that moment (peak of the program, resident size of the engine's helpers).
// Reference measured in the same run: the browser host from process start to its first answered command, which is
// the same core without a window or a web engine. Runs under a private X server when there is no display.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "http_client.hpp"
#include "temp_dir.hpp"
#include "timing.hpp"

namespace {

using namespace marlix::testing;
using Clock = std::chrono::steady_clock;
constexpr int kRuns = 5;

// Finds the line that begins with `field` and reads the number after it: `strtol` skips the
// padding and stops at the unit. The answer is 0 when the process is gone or has no such line, so
// call it while the child is still running.
long status_kib(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
  }
  return 0;
}

// One pass over /proc records who is whose child, then a walk from `root` collects the whole tree
// below it, without `root` itself. The only caller is compiled out when there is no window.
[[maybe_unused]] std::vector<pid_t> descendants(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      const pid_t pid = std::atoi(e->d_name);
      // Entries such as "self" or "meminfo" turn into 0 and are skipped.
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string text;
      std::getline(stat, text);
      // The program name stands in parentheses and may itself hold spaces or parentheses, so the
      // last one is the marker. From "42 (a (b) c) S 7" the rest is "S 7": state S, parent 7.
      const auto close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(text.substr(close + 2));
      char state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      children.emplace(ppid, pid);
    }
    ::closedir(d);
  }
  std::vector<pid_t> out, todo{root};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    for (auto [it, end] = children.equal_range(p); it != end; ++it) {
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

std::map<std::string, std::string> fresh_user(const TempDir& d) {
  for (const char* s : {"data", "cache", "config", "run"}) std::filesystem::create_directories(d / s);
  // The XDG rules want the runtime directory open to its owner alone, so the bits left by the
  // umask are replaced.
  std::filesystem::permissions(d / "run", std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  return {{"HOME", d.path().string()},
          {"XDG_DATA_HOME", (d / "data").string()},
          {"XDG_CACHE_HOME", (d / "cache").string()},
          {"XDG_CONFIG_HOME", (d / "config").string()},
          {"XDG_RUNTIME_DIR", (d / "run").string()},
          {"MARLIX_PLUGIN_PORT", "0"},
          {"NO_AT_BRIDGE", "1"},
          {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}};
}

// `phases` and `engine_rss_kib` are filled for the window alone and keep their defaults for the
// browser host.
struct Sample {
  double ms = 0;
  std::vector<std::pair<std::string, double>> phases;  // what the window reports on its way, ms after the start
  long program_peak_kib = 0;
  long engine_rss_kib = 0;
};

#ifdef MARLIX_WINDOW_PATH
Sample window_once() {
  TempDir d;
  auto env = fresh_user(d);
  env["MARLIX_BENCH_STARTUP"] = "1";
  const auto start = Clock::now();
  // The window stamps its lines with wall-clock time, so the phases need a start on that clock;
  // the total uses the steady clock. Both are read before the process is created, so its creation
  // counts.
  const auto wall_start =
      std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
  ChildProcess p(MARLIX_WINDOW_PATH, {}, env);
  Sample s;
  while (auto line = p.read_line(std::chrono::seconds(60))) {
    const auto at = line->rfind(" at ");
    if (line->rfind("marlix: ", 0) != 0 || at == std::string::npos) continue;
    // With a start of 1000, "marlix: x at 1250.5" becomes phase "x" at 250.5 ms. Searching for the
    // last " at " leaves the label free to contain one.
    s.phases.emplace_back(line->substr(8, at - 8), std::atof(line->c_str() + at + 4) - wall_start);
    if (line->rfind("marlix: first page command", 0) == 0) {
      s.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      break;
    }
  }
  if (s.ms == 0) {
    std::fprintf(stderr, "the window never reported its first command: %s\n", p.drain_stderr().c_str());
    std::exit(1);
  }
  // Memory has to be read before `p` goes out of scope, while the processes still have their /proc
  // entries. Pages shared between engine processes count once in each of them.
  s.program_peak_kib = status_kib(p.pid(), "VmHWM:");
  for (pid_t c : descendants(p.pid())) s.engine_rss_kib += status_kib(c, "VmRSS:");
  return s;
}
#endif

Sample browser_host_once() {
  TempDir d;
  auto env = fresh_user(d);
  env["MARLIX_HOST_PORT"] = "0";
  env["MARLIX_HOST_TOKEN"] = "bench";
  const auto start = Clock::now();
  ChildProcess p(MARLIX_BROWSER_HOST_PATH, {}, env);
  // Its first lines may be other servers' (the plugin server's comes first); the page's port is on this one.
  std::optional<std::string> line;
  // The test for a line comes first, so an absent one ends the loop without being dereferenced.
  while ((line = p.read_line(std::chrono::seconds(30))) && line->rfind("marlix-browser-host listening", 0) != 0) {
  }
  const auto at = line ? line->find("127.0.0.1:") : std::string::npos;
  if (at == std::string::npos) {
    std::fprintf(stderr, "the browser host did not start: %s\n", p.drain_stderr().c_str());
    std::exit(1);
  }
  const std::string port = line->substr(at + 10, line->find('/', at) - at - 10);
  const auto r = http_request("POST", "http://127.0.0.1:" + port + "/ipc/get_in_flight_cost",
                              {"Authorization: Bearer bench"}, "{}");
  Sample s;
  // The clock stops once the answer is in; a status other than 200 ends the program below, so a
  // refused command never becomes a sample.
  s.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  s.program_peak_kib = status_kib(p.pid(), "VmHWM:");
  if (r.status != 200) {
    std::fprintf(stderr, "the browser host answered %d to its first command\n", static_cast<int>(r.status));
    std::exit(1);
  }
  return s;
}

// Sorts whole samples by time and returns the middle one, index 2 of 5. Its memory and phases
// therefore belong to that same run and are not medians of their own.
template <class F>
Sample median_of(F run) {
  std::vector<Sample> all;
  for (int i = 0; i < kRuns; ++i) all.push_back(run());
  std::sort(all.begin(), all.end(), [](const Sample& a, const Sample& b) { return a.ms < b.ms; });
  return all[all.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
#ifndef MARLIX_WINDOW_PATH
  (void)argc;
  (void)argv;
  browser_host_once();
  const Sample host = median_of(browser_host_once);
  std::printf("startup (median of %d, fresh profile each; built without the window)\n", kRuns);
  std::printf("  browser host, start to first command answered   %8.1f ms   peak %6ld KiB\n", host.ms,
              host.program_peak_kib);
  return 0;
#else
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
    // The window needs a display: run again on a private X server.
    std::vector<char*> args{const_cast<char*>("xvfb-run"), const_cast<char*>("-a"), const_cast<char*>("-s"),
                            const_cast<char*>("-screen 0 1600x1000x24 -nolisten tcp")};
    // Passing on the whole of `argv`, program name included, makes xvfb-run start this same
    // program again, now with DISPLAY set, so this branch is not entered twice.
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execvp("xvfb-run", args.data());
    // Reached only when xvfb-run could not be started, since a successful exec does not return.
    std::perror("xvfb-run");
    return 1;
  }
  browser_host_once();  // warm the file cache for both
  window_once();
  const Sample ref = median_of(browser_host_once);
  const Sample win = median_of(window_once);
  std::printf("startup (median of %d, fresh profile each)\n", kRuns);
  std::printf("  reference: browser host, start to first command answered   %8.1f ms   peak %6ld KiB\n", ref.ms,
              ref.program_peak_kib);
  std::printf("  window:    marlix, start to the page's first command       %8.1f ms   peak %6ld KiB\n", win.ms,
              win.program_peak_kib);
  for (const auto& [what, ms] : win.phases) std::printf("             %-20s %8.1f ms\n", what.c_str(), ms);
  std::printf("             web engine processes at that moment                            %6ld KiB resident\n",
              win.engine_rss_kib);
  // The window's side adds its own peak to the engine's resident size. A host peak of 0, from an
  // unreadable status, is raised to 1 to avoid dividing by zero.
  std::printf("  ratio window / reference: time %.1fx, memory (program + engine) %.1fx\n", win.ms / ref.ms,
              double(win.program_peak_kib + win.engine_rss_kib) / double(std::max(1L, ref.program_peak_kib)));
  marlix::bench::ratio_line("startup: window / browser host, time", win.ms / ref.ms, 0);
  return 0;
#endif
}
