// marlix-browser-host: the real core and the page in an ordinary browser, for end-to-end tests and page work.
// Serves on 127.0.0.1 only; every command needs the per-launch token.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "commands/dispatcher.hpp"
#include "commands/table.hpp"
#include "core_state/build_config.hpp"
#include "core_state/core.hpp"
#include "db/batch_items.hpp"
#include "db/batch_runs.hpp"
#include "json/reader.hpp"
#include "lib/setup.hpp"
#include "runtime/runtime.hpp"
#include "shell/browser/extensions.hpp"
#include "shell/browser/scripted_dialogs.hpp"
#include "shell/browser/server.hpp"
#include "shell/common/process_memory.hpp"
#include "support/ids.hpp"

namespace {

namespace asio = boost::asio;
using namespace marlix;

class BrowserHost final : public Host {
 public:
  void attach(browser_host::Server* server) { server_ = server; }
  void emit_event(std::string_view name, std::string payload_json) override {
    if (server_) server_->broadcast_event(name, payload_json);
  }
  DialogAnswer run_dialog(const DialogRequest& request) override { return dialogs.next(request); }

  browser_host::ScriptedDialogs dialogs;

 private:
  browser_host::Server* server_ = nullptr;
};

std::uint16_t port_from_environment() {
  const char* p = std::getenv("MARLIX_HOST_PORT");
  if (!p || !*p) return 0;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(p, p + std::strlen(p), value);
  if (ec != std::errc() || *end != '\0' || value > 65535) {
    std::fprintf(stderr, "MARLIX_HOST_PORT is not a port: %s\n", p);
    std::exit(2);
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<std::filesystem::path> dist_dir() {
  if (const char* d = std::getenv("MARLIX_DIST_DIR"); d && *d) return std::filesystem::path(d);
  std::filesystem::path built = MARLIX_DEFAULT_DIST_DIR;
  std::error_code ec;
  if (std::filesystem::is_directory(built, ec)) return built;
  return std::nullopt;
}

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string();
}

// Tests that restart the host name a file for its credentials, and tests of updates give the manifest, the key and
// the file an install replaces. Without them the credentials stay in memory and no update is offered.
browser_host::BrowserExtensionOptions extension_options(runtime::Runtime& rt, Core& core) {
  browser_host::BrowserExtensionOptions o;
  if (auto file = env_text("MARLIX_HOST_CREDENTIALS_FILE"); !file.empty()) o.credentials_file = file;
  const std::string endpoint = env_text("MARLIX_UPDATE_ENDPOINT");
  const std::string program = env_text("MARLIX_UPDATE_PROGRAM");
  if (!endpoint.empty() && !program.empty()) {
    shell::UpdaterSettings u;
    u.endpoint = endpoint;
    u.public_key = env_text("MARLIX_UPDATE_PUBKEY");
    u.target = build_config::kUpdateTarget;
    u.current_version = build_config::kVersion;
    u.allow_loopback_http = MARLIX_TEST_AUTOMATION;
    u.program = program;
    o.updater = std::move(u);
  }
  o.run_blocking = [&rt](std::function<void()> work) { asio::post(rt.blocking_pool(), std::move(work)); };
  o.emit = [&core](std::string_view name, std::string payload) { core.host.emit_event(name, std::move(payload)); };
  return o;
}

// Every connection holds a descriptor; the soft limit (often 1024) is raised to what the system allows, so that
// the connection cap and not the descriptor limit decides how many clients are served.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

#if MARLIX_TEST_AUTOMATION
// Tests shorten the waits of the server to see them end.
std::optional<std::chrono::milliseconds> millis_from_environment(const char* name) {
  const std::string text = env_text(name);
  unsigned long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return std::chrono::milliseconds(value);
}

// A finished run of {"runId","count","dir"} completed items straight into the store, for benchmarks that need a
// large run without generating it.
Result<std::string> plant_run(Core& core, std::string_view body) {
  auto parsed = json::parse_value(body);
  if (!parsed || !parsed->is_object()) return fail("expected {\"runId\":id,\"count\":n,\"dir\":folder}");
  const std::string run_id = parsed->value("runId", std::string());
  const std::int64_t count = parsed->value("count", std::int64_t{0});
  const std::string dir = parsed->value("dir", std::string());
  if (run_id.empty() || count < 1) return fail("runId and a positive count are needed");
  db::NewBatchRun run;
  run.id = run_id;
  run.input_dir = dir;
  run.output_dir = dir;
  run.prompt = "planted";
  run.backend = "xais";
  run.model = "Nano_Banana_Pro_4K_0";
  run.aspect_ratio = "1:1";
  run.concurrency = 1;
  run.total_count = count;
  if (auto st = db::insert_batch_run(core.db, run); !st) return fail(st.error());
  for (std::int64_t i = 0; i < count; ++i) {
    db::ItemEventRow row;
    row.type = "item_completed";
    row.item_id = run_id + "-item-" + std::to_string(i);
    row.batch_run_id = run_id;
    row.index = i;
    row.file_name = "photo-" + std::to_string(i) + ".jpg";
    row.original_path = dir + "/photo-" + std::to_string(i) + ".jpg";
    row.status = "completed";
    row.progress_text = "完成";
    if (auto st = db::upsert_batch_item(core.db, row); !st) return fail(st.error());
  }
  if (auto st = db::finish_batch_run(core.db, run_id, count, 0, "completed"); !st) return fail(st.error());
  return std::string(R"({"ok":true,"value":null})");
}

// The routes that let tests script dialogs, see the opener's calls and emit events. Only test builds have them.
browser_host::TestRouteHandler test_routes(BrowserHost& host, Core& core, browser_host::BrowserExtensions& extensions) {
  return [&host, &core, &extensions](std::string_view route, std::string_view body) -> Result<std::string> {
    if (route == "dialogs") {
      auto n = host.dialogs.script(body);
      if (!n) return fail(n.error());
      return R"({"ok":true,"value":)" + std::to_string(*n) + "}";
    }
    if (route == "dialogs/seen") return R"({"ok":true,"value":)" + host.dialogs.seen_json() + "}";
    if (route == "dialogs/release") return R"({"ok":true,"value":)" + std::to_string(host.dialogs.release()) + "}";
    if (route == "emit") {
      // Lets page tests see an event of any name arrive, before the subsystems that emit them exist; "repeat"
      // sends it that many times at once.
      auto parsed = json::parse_value(body);
      if (!parsed || !parsed->is_object() || !parsed->contains("event") || !(*parsed)["event"].is_string()) {
        return fail("expected {\"event\":name,\"payload\":value}");
      }
      std::int64_t repeat = 1;
      if (const auto it = parsed->find("repeat"); it != parsed->end()) {
        if (!it->is_number_integer() || it->get<std::int64_t>() < 1) return fail("repeat must be a positive integer");
        repeat = it->get<std::int64_t>();
      }
      const std::string name = (*parsed)["event"].get<std::string>();
      const json::Value payload = parsed->value("payload", json::Value());
      for (std::int64_t i = 0; i < repeat; ++i) emit_event(core, name, payload);
      return std::string(R"({"ok":true,"value":null})");
    }
    if (route == "opener/seen") return R"({"ok":true,"value":)" + extensions.opener_calls_json() + "}";
    if (route == "plant-run") return plant_run(core, body);
    return fail("no such test route");
  };
}
#endif

[[noreturn]] void leave(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  // Worker threads are still running; static destructors must not race them.
  _exit(code);
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Blocked in every thread created from here on, so that only the wait below receives them.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  browser_host::ServerOptions options;
  options.port = port_from_environment();
  const char* token = std::getenv("MARLIX_HOST_TOKEN");
  options.token = token && *token ? token : ids::random_alphanumeric(32);
  options.dist_dir = dist_dir();
#if MARLIX_TEST_AUTOMATION
  if (auto t = millis_from_environment("MARLIX_HOST_HEADER_TIMEOUT_MS")) options.header_timeout = *t;
  if (auto t = millis_from_environment("MARLIX_HOST_TRANSFER_TIMEOUT_MS")) options.transfer_timeout = *t;
#endif
  raise_descriptor_limit();
  shell::keep_large_buffers();

  runtime::Runtime rt;
  BrowserHost host;
  Core core(settings_from_environment(), rt, host);

  if (auto st = lib::setup_core(core); !st) {
    std::fprintf(stderr, "Failed to init DB: %s\n", st.error().c_str());
    leave(1);
  }

  // The event-loop thread: short commands run here one at a time, as in the window.
  asio::io_context ui;
  auto ui_work = asio::make_work_guard(ui);
  std::thread ui_thread([&ui] { ui.run(); });

  const commands::Dispatcher dispatcher(commands::command_table());
  browser_host::BrowserExtensions extensions(extension_options(rt, core));
  browser_host::Server server(
      options,
      [&](std::string name, commands::Payload args, std::function<void(commands::WrittenAnswer)> respond) {
        asio::post(ui, [&, name = std::move(name), args = std::move(args), respond = std::move(respond)]() mutable {
          shell::route_page_call(core, dispatcher, extensions, std::move(name), std::move(args), std::move(respond));
        });
      },
#if MARLIX_TEST_AUTOMATION
      test_routes(host, core, extensions)
#else
      {}
#endif
  );
  host.attach(&server);

  auto port = server.start();
  if (!port) {
    std::fprintf(stderr, "marlix-browser-host cannot listen: %s\n", port.error().c_str());
    leave(1);
  }
  std::printf("marlix-browser-host listening on http://127.0.0.1:%u/\n", static_cast<unsigned>(*port));
  std::fflush(stdout);

  int received = 0;
  sigwait(&stop_signals, &received);
  // The run's log is written behind the callers' backs; its last entries must reach the file before the exit.
  core.diagnostics.flush(std::chrono::seconds(2));
  leave(0);
}
