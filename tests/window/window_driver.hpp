#pragma once
// Starts the real `marlix` for a test with its own HOME, XDG folders and runtime folder, and drives it through
// the test-build control socket (one JSON request per line).
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "child_process.hpp"
#include "temp_dir.hpp"

namespace marlix::testing {

using Json = nlohmann::json;

// The folders one user's instances share: a restart or a second launch uses the same ones.
struct UserFolders {
  TempDir root;
  std::map<std::string, std::string> env() const;
  std::filesystem::path data_dir() const;
};

class MarlixWindow {
 public:
  // Starts the program and waits until its page has answered its first command.
  MarlixWindow(const UserFolders& user, std::map<std::string, std::string> extra_env = {},
               const std::string& program = MARLIX_WINDOW_PATH);
  // After the program replaced itself (same process): wait for the new page to answer again.
  bool wait_for_restart(std::chrono::milliseconds timeout);
  ~MarlixWindow();

  Json control(const Json& request);
  // Sends events from one runtime worker, in order; `payloads_json` is JSON text of the payloads separated by
  // commas, sent as written (key order kept).
  void emit(const std::string& event, const std::string& payloads_json);
  // Runs a function body in the page (promises are awaited) and answers its JSON value; throws on failure.
  Json eval(const std::string& body);
  // Like eval, but answers {"ok":…,"value"|"error":…} of a bridge call, which may fail.
  Json call(const std::string& command, const Json& args = Json::object());
  Json window();
  // Polls `body` until it answers true.
  bool wait_for(const std::string& body, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Until a freshly loaded page has answered its first command. A load across origins starts a new web process,
  // so it is given as long as the window's own start.
  bool wait_for_page_ready();
  ChildProcess& process() { return *process_; }
  const std::filesystem::path& opener_log() const { return opener_log_; }
  std::string drain_output();

 private:
  std::filesystem::path socket_;
  std::filesystem::path opener_log_;
  Json control_line(const std::string& line);
  std::unique_ptr<ChildProcess> process_;
  std::string stderr_;
};

// A further launch of the program with the same folders; answers its exit status and what it wrote to stderr.
struct LaunchResult {
  std::optional<int> status;
  std::string stderr_text;
};
LaunchResult launch_again(const UserFolders& user, std::chrono::milliseconds timeout);

}  // namespace marlix::testing
