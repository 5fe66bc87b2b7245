#pragma once
// The browser host started for a test with its own HOME and XDG folders, and its commands called over HTTP.
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "child_process.hpp"
#include "http_client.hpp"
#include "temp_dir.hpp"

namespace marlix::testing {

struct CommandResult {
  bool ok = false;
  std::string value_json;  // compact JSON text of the value, when ok
  std::string error;       // the error text, when not ok
};

class BrowserHost {
 public:
  // Starts the host; `env` adds settings (for example MARLIX_PLUGIN_PORT). Throws when it does not start. With
  // Through{}, `launcher` runs it through another program ({"/usr/bin/prlimit", "--nofile=64:64", "--"}).
  explicit BrowserHost(std::map<std::string, std::string> env = {}) : BrowserHost(Through{}, {}, std::move(env)) {}
  struct Through {
    explicit Through() = default;
  };
  BrowserHost(Through, std::vector<std::string> launcher, std::map<std::string, std::string> env = {});
  // With InOwnFolder{}, the host starts in an empty folder of its own (`working_folder()`), so a test can see
  // whether anything was written relative to it.
  struct InOwnFolder {
    explicit InOwnFolder() = default;
  };
  explicit BrowserHost(InOwnFolder, std::map<std::string, std::string> env = {});
  ~BrowserHost();

  const std::filesystem::path& home() const { return home_.path(); }
  // The folder the host was started in when it has one of its own; empty otherwise.
  const std::filesystem::path& working_folder() const { return working_folder_; }
  std::filesystem::path data_dir() const;  // $XDG_DATA_HOME/{identifier}
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  ChildProcess& process() { return *process_; }
  // Lines the host printed before its own listening line (set-up's background tasks print theirs when ready).
  const std::vector<std::string>& startup_lines() const { return startup_lines_; }

  CommandResult call(const std::string& command, const std::string& args_json = "{}");
  HttpResponse post(const std::string& path, const std::string& body, bool with_token = true);

 private:
  void start(const std::vector<std::string>& launcher, std::map<std::string, std::string> env);

  TempDir home_;
  std::filesystem::path working_folder_;
  std::string token_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
  std::vector<std::string> startup_lines_;
};

}  // namespace marlix::testing
