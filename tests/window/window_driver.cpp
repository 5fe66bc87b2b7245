/*
 * Runs the program as a child process and talks to it over a Unix socket, with a new connection
 * for each request: one line of JSON out, one line back. Requests all end in control_line; eval
 * wraps page code in one, call wraps a bridge call in page code, and wait_for repeats eval. The
 * constructor returns only once the socket file exists and the page is ready, so a test can send
 * requests at once.
 */
#include "window_driver.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace marlix::testing {
namespace fs = std::filesystem;

std::map<std::string, std::string> UserFolders::env() const {
  const fs::path r = root.path();
  for (const char* d : {"home", "data", "cache", "config", "run"}) fs::create_directories(r / d);
  // XDG asks for a runtime folder open to its owner alone; replace drops whatever the umask left.
  fs::permissions(r / "run", fs::perms::owner_all, fs::perm_options::replace);
  return {{"HOME", (r / "home").string()},
          {"XDG_DATA_HOME", (r / "data").string()},
          {"XDG_CACHE_HOME", (r / "cache").string()},
          {"XDG_CONFIG_HOME", (r / "config").string()},
          {"XDG_RUNTIME_DIR", (r / "run").string()},
          {"MARLIX_PLUGIN_PORT", "0"}};
}

fs::path UserFolders::data_dir() const {
  return root.path() / "data" / MARLIX_APP_IDENTIFIER;
}

MarlixWindow::MarlixWindow(const UserFolders& user, std::map<std::string, std::string> extra_env,
                           const std::string& program) {
  socket_ = user.root.path() / ("ctl-" + std::to_string(::getpid()) + ".sock");
  opener_log_ = user.root.path() / "opener.log";
  // A window started earlier by this test process used the same name; its leftover file would end
  // the wait below before the new program listens.
  fs::remove(socket_);
  auto env = user.env();
  env["MARLIX_TEST_CONTROL"] = socket_.string();
  env["MARLIX_TEST_OPENER_LOG"] = opener_log_.string();
  for (auto& [k, v] : extra_env) env[k] = v;
  process_ = std::make_unique<ChildProcess>(program, std::vector<std::string>{}, env);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // The 50 ms wait is also the poll's pause, and notices a program that ended early.
  while (!fs::exists(socket_)) {
    if (process_->wait(std::chrono::milliseconds(50))) {
      throw std::runtime_error("marlix ended during start: " + drain_output());
    }
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("no control socket: " + drain_output());
  }
  if (!wait_for_page_ready()) {
    throw std::runtime_error("the page did not answer its first command: " + drain_output());
  }
}

MarlixWindow::~MarlixWindow() {
  if (process_) process_->stop(SIGKILL, std::chrono::seconds(60));
}

std::string MarlixWindow::drain_output() {
  stderr_ += process_->drain_stderr();
  return stderr_;
}

Json MarlixWindow::control(const Json& request) {
  return control_line(request.dump() + "\n");
}

// Joined as text because Json sorts object keys: {"n":0,"z":1,"a":2} would go out as a, n, z. A
// line break in the payloads would end the request early.
void MarlixWindow::emit(const std::string& event, const std::string& payload_json) {
  control_line(R"({"op":"emit","event":)" + Json(event).dump() + R"(,"payloads":[)" + payload_json + "]}\n");
}

Json MarlixWindow::control_line(const std::string& line) {
  drain_output();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies one byte less than the array holds, so the zero from the initialiser still ends the
  // path.
  socket_.string().copy(addr.sun_path, sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot reach the control socket");
  }
  // Page code whose promises take longer than 30 s therefore ends in "no control reply".
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    ::close(fd);
    throw std::runtime_error("control write failed");
  }
  std::string reply;
  char buf[4096];
  while (reply.empty() || reply.back() != '\n') {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (reply.empty()) throw std::runtime_error("no control reply");
  return Json::parse(reply);
}

Json MarlixWindow::eval(const std::string& body) {
  const Json r = control({{"op", "eval"}, {"js", body}});
  if (!r.value("ok", false)) throw std::runtime_error("eval failed: " + r.value("error", std::string()));
  return r["value"];
}

// A rejected command is caught inside the page, so eval throws only when the evaluation itself
// fails.
Json MarlixWindow::call(const std::string& command, const Json& args) {
  return eval("try { return { ok: true, value: await window.__marlix.invoke(" + Json(command).dump() + ", " +
              args.dump() + ") }; } catch (e) { return { ok: false, error: e }; }");
}

Json MarlixWindow::window() {
  return control({{"op", "window"}})["value"];
}

// Only a JSON true counts, not 1 or a non-empty string, hence the !! in callers' code. Errors
// count as "not yet", so a misspelt body shows up only as false at the deadline.
bool MarlixWindow::wait_for(const std::string& body, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      if (eval(body) == Json(true)) return true;
    } catch (const std::exception&) {
      // the page may be between documents
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool MarlixWindow::wait_for_page_ready() {
  // Only a page that never comes reaches the limit; a new web process on two busy cores may take a minute.
  return wait_for("return window.__marlixPage?.ready === true", std::chrono::seconds(120));
}

// The old page is ready too, so the caller first sets window.__beforeRestart there; only a new
// document lacks it.
bool MarlixWindow::wait_for_restart(std::chrono::milliseconds timeout) {
  return wait_for("return window.__marlixPage?.ready === true && window.__beforeRestart === undefined", timeout);
}

// Gets no control socket of its own; status stays empty when the launch outlasts the timeout.
LaunchResult launch_again(const UserFolders& user, std::chrono::milliseconds timeout) {
  ChildProcess second(MARLIX_WINDOW_PATH, {}, user.env());
  LaunchResult r;
  r.status = second.wait(timeout);
  r.stderr_text = second.drain_stderr();
  return r;
}

}  // namespace marlix::testing
