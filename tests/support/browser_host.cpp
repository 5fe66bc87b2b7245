/*
 * Launches the browser host as a child process, learns its port from the line it prints, and turns
 * command calls into HTTP posts with parsed replies. Both constructors end in start(), which
 * returns only once the listening line has been read, so `port_` is set before a request can be
 * made. call() builds on post(), which by default sends the token that start() also puts in the
 * host's environment.
 */
#include "browser_host.hpp"

#include <stdexcept>

#include "json/reader.hpp"
#include "json/writer.hpp"

#ifndef MARLIX_BROWSER_HOST_PATH
#error "MARLIX_BROWSER_HOST_PATH must name the built host"
#endif
#ifndef MARLIX_APP_IDENTIFIER
#error "MARLIX_APP_IDENTIFIER must be defined"
#endif

namespace marlix::testing {

BrowserHost::BrowserHost(Through, std::vector<std::string> launcher, std::map<std::string, std::string> env)
    : token_("test-token-0123456789") {
  start(launcher, std::move(env));
}

BrowserHost::BrowserHost(InOwnFolder, std::map<std::string, std::string> env)
    : working_folder_(home_.path() / "cwd"), token_("test-token-0123456789") {
  std::filesystem::create_directory(working_folder_);
  start({}, std::move(env));
}

void BrowserHost::start(const std::vector<std::string>& launcher, std::map<std::string, std::string> env) {
  // emplace() leaves existing keys alone, so a test's own settings win over these defaults. With
  // host port 0 the real port is known only from the listening line.
  env.emplace("HOME", home_.path().string());
  env.emplace("XDG_DATA_HOME", (home_.path() / "data").string());
  env.emplace("XDG_CACHE_HOME", (home_.path() / "cache").string());
  env.emplace("XDG_CONFIG_HOME", (home_.path() / "config").string());
  env.emplace("MARLIX_HOST_PORT", "0");
  env.emplace("MARLIX_HOST_TOKEN", token_);
  env.emplace("MARLIX_PLUGIN_PORT", "0");
  if (launcher.empty()) {
    process_ =
        std::make_unique<ChildProcess>(MARLIX_BROWSER_HOST_PATH, std::vector<std::string>{}, env, working_folder_);
  } else {
    // The launcher's first entry is the program to run and the rest go before the host's path:
    // with the prlimit example, the arguments are `--nofile=64:64`, `--` and the host.
    std::vector<std::string> args(launcher.begin() + 1, launcher.end());
    args.push_back(MARLIX_BROWSER_HOST_PATH);
    process_ = std::make_unique<ChildProcess>(launcher.front(), args, env, working_folder_);
  }
  const std::string prefix = "marlix-browser-host listening on http://127.0.0.1:";
  auto line = process_->read_line();
  // Up to 16 other lines are kept; if the seventeenth is not the listening line either, start-up
  // counts as failed.
  while (line && line->rfind(prefix, 0) != 0 && startup_lines_.size() < 16) {
    startup_lines_.push_back(*line);
    line = process_->read_line();
  }
  if (!line || line->rfind(prefix, 0) != 0) {
    throw std::runtime_error("browser host did not start: " + line.value_or("<no line>") + " " +
                             process_->drain_stderr());
  }
  port_ = static_cast<std::uint16_t>(std::stoi(line->substr(prefix.size())));
}

BrowserHost::~BrowserHost() = default;

std::filesystem::path BrowserHost::data_dir() const {
  return home_.path() / "data" / MARLIX_APP_IDENTIFIER;
}

HttpResponse BrowserHost::post(const std::string& path, const std::string& body, bool with_token) {
  std::vector<std::string> headers{"Content-Type: application/json"};
  if (with_token) headers.push_back("Authorization: Bearer " + token_);
  return http_request("POST", base_url() + path, headers, body);
}

CommandResult BrowserHost::call(const std::string& command, const std::string& args_json) {
  const HttpResponse r = post("ipc/" + command, args_json);
  // A command's own failure arrives as HTTP 200 with `ok` false and ends up in `error`; any other
  // status throws.
  if (r.status != 200) throw std::runtime_error("command " + command + " answered HTTP " + std::to_string(r.status));
  auto parsed = json::parse_value(r.body);
  if (!parsed) throw std::runtime_error("bad reply body: " + parsed.error());
  CommandResult out;
  out.ok = (*parsed)["ok"].get<bool>();
  if (out.ok) {
    out.value_json = json::write((*parsed)["value"]);
  } else {
    out.error = (*parsed)["error"].get<std::string>();
  }
  return out;
}

}  // namespace marlix::testing
