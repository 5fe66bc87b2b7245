#pragma once
// What the benchmarks share: wall time, medians, and running a reference program to its end.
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

// One line that scripts/bench gathers into its closing table: "ratio|{what}|{value}|{target}|{<= or >=}". A
// ratio is ours over the reference (below 1: ours is faster) and passes at or below its target; a target of 0
// reports without one. `at_least` turns the test around (a quality in dB).
inline void ratio_line(const std::string& what, double value, double target, bool at_least = false) {
  std::printf("ratio|%s|%.2f|%.2f|%s\n", what.c_str(), value, target, at_least ? ">=" : "<=");
  std::fflush(stdout);
}

}  // namespace marlix::bench
