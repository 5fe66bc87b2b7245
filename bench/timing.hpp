#pragma once
// What the benchmarks share: wall time, medians, and running a reference program to its end.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace marlix::bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// User and system time of the whole process, every thread: unlike the wall time it does not grow while a loaded
// machine keeps the process waiting for a processor.
inline double cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1000.0 + t.tv_usec / 1000.0; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

inline double median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// Runs `args` (the program first, by path) and answers its exit status, or -1 when it did not exit normally.
inline int run(const std::vector<std::string>& args) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One row of scripts/bench's closing table (its header describes the format):
// "ratio|{name}|{value}|{target}|{comparison}|{unit}". `comparison` is how the value must stand to the target to meet
// it ("<=", "<", ">=", ">"); a target of 0 reports the value without one; `unit` is empty for a ratio. Any figure
// with a target goes through here (or prints the same line), so that it reaches the table.
inline void row(const std::string& name, double value, const char* comparison, double target,
                const std::string& unit = "", int decimals = 2) {
  std::printf("ratio|%s|%.*f|%.*f|%s|%s\n", name.c_str(), decimals, value, decimals, target, comparison, unit.c_str());
  std::fflush(stdout);
}

// A ratio of ours over the reference (below 1: ours is faster), met at or below its target; `at_least` turns the
// test around (a quality in dB).
inline void ratio_line(const std::string& what, double value, double target, bool at_least = false) {
  row(what, value, at_least ? ">=" : "<=", target);
}

}  // namespace marlix::bench
