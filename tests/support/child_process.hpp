#pragma once
// A program started for a test, killed when the test ends (also when the test process dies: the child gets
// SIGKILL when its parent goes away).
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace marlix::testing {

class ChildProcess {
 public:
  // `env` entries are added to (or replace those of) the test's own environment; `cwd`, when given, is the folder
  // it starts in (the test's own otherwise).
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env, const std::filesystem::path& cwd = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line of its standard output, or nothing when it ends or the time runs out. The default limit is only
  // reached by a child that hangs: one that fails ends its output at once, and a sanitizer build on two busy cores
  // may take tens of seconds to start.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(120));
  // Everything it wrote to standard error so far (non-blocking).
  std::string drain_stderr();
  // Sends `sig` and waits for the exit; answers the exit status (as from waitpid) or nothing after the timeout.
  std::optional<int> stop(int sig, std::chrono::milliseconds timeout = std::chrono::seconds(120));
  std::optional<int> wait(std::chrono::milliseconds timeout);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_buffer_;
  std::optional<int> status_;
};

}  // namespace marlix::testing
