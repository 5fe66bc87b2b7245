// Times the local store's listing and recovery commands on a run of 10,000 items (the listing also on a run of
// 100,000) against the same SQL run by the sqlite3 shell on the same file, and prints the ratios (below 1: the
// command is faster than the shell).
//
// The command side is what the page waits for: open a connection, query, and write the JSON text. The shell side
// starts the sqlite3 program, runs the SQL with JSON output (-json) and is read to its end; its start-up alone
// (warm, with the file's schema read) is measured too, and a second ratio leaves it out.
//
// Through the host: get_batch_items as the page calls it (HTTP to a running marlix-browser-host, whose store holds
// the same rows), against a sqlite3 shell kept running on the same file that builds the same JSON text itself
// (json_group_array of json_object, keys and order as the page's list). Both wall time and the processor time the
// answering process spent (all its threads, from the scheduler's run times) are compared. The two take turns call
// by call, each over a connection it keeps (HTTP kept alive, the shell's pipes), and each answer is read the same
// way into a buffer its side keeps.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "browser_host.hpp"
#include "core_state/core.hpp"
#include "db/batch_runs.hpp"
#include "db/commands.hpp"
#include "db/connection.hpp"
#include "db/schema.hpp"
#include "json/writer.hpp"
#include "runtime/runtime.hpp"
#include "timing.hpp"

namespace {

using namespace marlix;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kItems = 10000;
constexpr int kBigItems = 100000;  // one run of its own store
constexpr int kOtherRuns = 49;
constexpr int kRepetitions = 15;
constexpr const char* kRunId = "vorel-bench";
constexpr const char* kInProgress = "'started','retrying','billing','uploading','generating','downloading','saving'";

class NoPage final : public Host {
 public:
  void emit_event(std::string_view, std::string) override {}
  DialogAnswer run_dialog(const DialogRequest&) override { return {}; }
};

[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "db_bench: %s\n", text.c_str());
  std::exit(1);
}

void check(const Status& st, const char* what) {
  if (!st) die(std::string(what) + ": " + st.error());
}

// The median of `repetitions` timings of `work`, in milliseconds; `before` runs untimed ahead of each. Two
// untimed rounds first, so that the shell's program and the file are in the page cache for every timed one.
double median_ms(const std::function<void()>& work, const std::function<void()>& before = {}) {
  std::vector<double> times;
  for (int i = -2; i < kRepetitions; ++i) {
    if (before) before();
    const auto start = Clock::now();
    work();
    if (i >= 0) times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Runs the sqlite3 shell with `sql` on standard input and reads all it writes; answers the bytes read.
std::size_t run_shell(const fs::path& file, const fs::path& sql_file) {
  const std::string command = "sqlite3 -batch -json '" + file.string() + "' < '" + sql_file.string() + "'";
  FILE* out = popen(command.c_str(), "r");
  if (!out) die("cannot start sqlite3");
  char buffer[1 << 16];
  std::size_t total = 0;
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, out)) total += n;
  if (pclose(out) != 0) die("sqlite3 failed on " + sql_file.string());
  return total;
}

fs::path write_sql(const fs::path& dir, const std::string& name, const std::string& sql) {
  const fs::path p = dir / name;
  std::ofstream(p) << sql << "\n";
  return p;
}

void fill(Core& core, int items) {
  auto c = db::open_database(core.db);
  if (!c) die(c.error());
  check(c->execute("BEGIN"), "begin");
  auto add_run = [&](const std::string& id, int total, int minute) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "2024-01-01 10:%02d:00", minute);
    check(db::run_statement(*c,
                            "INSERT INTO batch_runs (id, input_dir, output_dir, prompt, backend, model, aspect_ratio, "
                            "concurrency, persistent_mode, total_count, succeeded_count, failed_count, status, "
                            "created_at) VALUES (?1, '/home/u/照片/输入', '/home/u/照片/输出', '换成纯白背景', "
                            "'xais', 'image-model', '3:4', 4, 0, ?2, 0, 0, 'completed', ?3)",
                            id, std::int64_t{total}, std::string(stamp)),
          "run");
  };
  auto add_item = [&](const std::string& run_id, int index, bool in_progress) {
    const std::string name = "IMG_" + std::to_string(10000 + index) + ".jpg";
    check(db::run_statement(*c,
                            "INSERT INTO batch_items (id, batch_run_id, item_index, file_name, original_path, "
                            "input_image_url, output_path, current_result_path, status, progress_text, "
                            "cloud_task_id, credits_cost, retry_count, started_at, completed_at) "
                            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7, ?8, ?9, ?10, 0.5, 0, "
                            "'2024-01-01 10:00:01', ?11)",
                            run_id + "-item-" + std::to_string(index), run_id, std::int64_t{index}, name,
                            "/home/u/照片/输入/" + name, "https://media.example/" + name, "/home/u/照片/输出/" + name,
                            in_progress ? "generating" : "completed", in_progress ? "生成中" : "已完成",
                            "task-" + std::to_string(index),
                            in_progress ? std::optional<std::string>() : std::string("2024-01-01 10:00:09")),
          "item");
  };
  add_run(kRunId, items, 59);
  for (int i = 0; i < items; ++i) add_item(kRunId, i, i % 10 == 0);
  for (int r = 0; r < kOtherRuns; ++r) {
    const std::string id = "vorel-old-" + std::to_string(r);
    add_run(id, 20, r);
    for (int i = 0; i < 20; ++i) add_item(id, i, false);
  }
  check(c->execute("COMMIT"), "commit");
}

void reset_in_progress(Core& core) {
  auto c = db::open_database(core.db);
  if (!c) die(c.error());
  check(c->execute("UPDATE batch_items SET status = 'generating', progress_text = '生成中', error_message = NULL, "
                   "completed_at = NULL WHERE batch_run_id = 'vorel-bench' AND item_index % 10 = 0"),
        "reset");
}

void report(const std::string& name, double ours, double shell, double shell_start, double target) {
  // A query cheaper than the spread of the start-up leaves no work to compare once the start-up is taken off.
  char without[32] = "  n/a";
  if (shell > 1.5 * shell_start) std::snprintf(without, sizeof without, "%5.2f", ours / (shell - shell_start));
  std::printf(
      "%-34s marlix %8.2f ms   sqlite3 shell %8.2f ms (start-up %5.2f ms)   ratio %5.2f   "
      "ratio without shell start-up %s\n",
      name.c_str(), ours, shell, shell_start, ours / shell, without);
  marlix::bench::ratio_line(name + " / sqlite3", ours / shell, target);
}

// The processor time of process `pid` so far, all its threads, in milliseconds (nanosecond run times, where the
// tick counts of /proc/{pid}/stat would be too coarse for a query of a few milliseconds).
double cpu_ms(int pid) {
  double ns = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    double run = 0;
    if (in >> run) ns += run;
  }
  return ns / 1e6;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n <= 0) die("cannot write to a peer");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Both sides' answers are read the same way: 64 KiB at a time onto the end of a buffer that each side keeps from
// one repetition to the next, so that neither reader pays for growing and faulting in a fresh one.
bool read_some(int fd, std::string& into) {
  constexpr std::size_t kRead = 64u << 10;
  const std::size_t had = into.size();
  into.resize(had + kRead);
  const ssize_t n = read(fd, into.data() + had, kRead);
  into.resize(had + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
  return n > 0;
}

// A sqlite3 shell kept running on one file: the program started, the file opened and its schema read once, so
// that each query costs the query and the writing of its answer only.
class WarmShell {
 public:
  explicit WarmShell(const fs::path& file) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) die("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execlp("sqlite3", "sqlite3", "-batch", file.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    std::string ignored;
    query("SELECT 1 FROM batch_items LIMIT 1;", ignored);
  }
  ~WarmShell() {
    close(to_);
    close(from_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  WarmShell(const WarmShell&) = delete;
  WarmShell& operator=(const WarmShell&) = delete;

  int pid() const { return pid_; }

  // The output of `sql` into `got`, read to its last byte (a marker the shell prints after it).
  void query(const std::string& sql, std::string& got) {
    static constexpr std::string_view kEnd = "\n--end-of-answer--\n";
    write_all(to_, sql + "\nSELECT '--end-of-answer--';\n");
    got.clear();
    while (!got.ends_with(kEnd)) {
      if (!read_some(from_, got)) die("sqlite3 ended before its answer");
    }
    got.resize(got.size() - kEnd.size());
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

// One connection to the host, kept alive from call to call as the page's fetches keep theirs.
class HostConnection {
 public:
  HostConnection(std::uint16_t port, std::string token) : token_(std::move(token)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      die("cannot connect to the host");
    }
  }
  ~HostConnection() { close(fd_); }
  HostConnection(const HostConnection&) = delete;
  HostConnection& operator=(const HostConnection&) = delete;

  // POST /ipc/{command} with `args`; the response is read into `raw` (kept by the caller) and its body answered,
  // or a failure when the status is not 200.
  std::string_view post(const std::string& command, const std::string& args, std::string& raw) {
    write_all(fd_, "POST /ipc/" + command + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) +
                       "\r\nAuthorization: Bearer " + token_ +
                       "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(args.size()) +
                       "\r\n\r\n" + args);
    raw.clear();
    std::size_t head = std::string::npos;
    while ((head = raw.find("\r\n\r\n")) == std::string::npos) {
      if (!read_some(fd_, raw)) die("the host closed the connection");
    }
    head += 4;
    std::string header = raw.substr(0, head);
    std::transform(header.begin(), header.end(), header.begin(), [](unsigned char c) { return std::tolower(c); });
    if (!header.starts_with("http/1.1 200")) die("get_batch_items through the host: " + header.substr(0, 40));
    const auto length_at = header.find("\r\ncontent-length:");
    if (length_at == std::string::npos) die("the host's answer has no length");
    const std::size_t length = std::stoul(header.substr(length_at + 17));
    while (raw.size() < head + length) {
      if (!read_some(fd_, raw)) die("the host closed the connection");
    }
    return std::string_view(raw).substr(head, length);
  }

 private:
  std::uint16_t port() const {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    getpeername(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
  }
  int fd_ = -1;
  std::string token_;
};

// The page's item list built by SQLite itself: the keys in ascending order, absent values as null.
std::string list_json_sql(const std::string& run_id) {
  return "SELECT json_group_array(json_object('batchRunId', batch_run_id, 'completedAt', completed_at, "
         "'createdAt', created_at, 'creditsCost', credits_cost, 'currentResultPath', current_result_path, "
         "'errorMessage', error_message, 'fileName', file_name, 'id', id, 'index', item_index, 'inputImageUrl', "
         "input_image_url, 'originalPath', original_path, 'outputPath', output_path, 'progressText', progress_text, "
         "'retryCount', retry_count, 'reviewStatus', review_status, 'startedAt', started_at, 'status', status)) "
         "FROM (SELECT * FROM batch_items WHERE batch_run_id = '" +
         run_id + "' ORDER BY item_index ASC, rowid ASC);";
}

struct Cost {
  double wall_ms = 0;  // median
  double cpu_ms = 0;   // mean, of the answering process
};

struct Side {
  int pid;                     // the answering process
  std::function<void()> work;  // one call, read to its end
};

// Both sides in turns, so that both see the same load: two untimed rounds each, then kRepetitions of each. The
// processor time of a side is what its process spent during its own turns.
std::pair<Cost, Cost> costs_in_turns(const Side& ours, const Side& theirs) {
  for (int i = 0; i < 2; ++i) {
    ours.work();
    theirs.work();
  }
  std::vector<double> times[2];
  double cpu[2] = {0, 0};
  for (int i = 0; i < kRepetitions; ++i) {
    for (int side = 0; side < 2; ++side) {
      const Side& s = side == 0 ? ours : theirs;
      const double cpu_start = cpu_ms(s.pid);
      const auto start = Clock::now();
      s.work();
      times[side].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      cpu[side] += cpu_ms(s.pid) - cpu_start;
    }
  }
  Cost out[2];
  for (int side = 0; side < 2; ++side) {
    std::sort(times[side].begin(), times[side].end());
    out[side] = {times[side][times[side].size() / 2], cpu[side] / kRepetitions};
  }
  return {out[0], out[1]};
}

// get_batch_items of `items` items through a running host against the warm shell on the host's own file.
void through_the_host(runtime::Runtime& rt, Host& page, int items, std::size_t& bytes) {
  marlix::testing::BrowserHost host;
  CoreSettings settings;
  settings.dirs.data = host.data_dir();
  Core filler(settings, rt, page);
  check(db::init_database(filler.db, filler.settings.dirs), "init");
  fill(filler, items);
  const fs::path file = *filler.db.database_path.copy();
  WarmShell shell(file);

  const std::string args = std::string(R"({"batchRunId":")") + kRunId + "\"}";
  HostConnection connection(host.port(), host.token());
  const std::string sql = list_json_sql(kRunId);
  std::string raw, reference;
  std::string_view answer;
  const auto [ours, shell_cost] = costs_in_turns({host.process().pid(),
                                                  [&] {
                                                    answer = connection.post("get_batch_items", args, raw);
                                                    bytes += answer.size();
                                                  }},
                                                 {shell.pid(), [&] {
                                                    shell.query(sql, reference);
                                                    bytes += reference.size();
                                                  }});
  // The same text, or the comparison would be of different work.
  const std::string_view value = answer.substr(std::string_view(R"({"ok":true,"value":)").size());
  const bool same = value.size() == reference.size() + 1 && value.compare(0, reference.size(), reference) == 0;
  char name[64];
  std::snprintf(name, sizeof name, "get_batch_items through the host (%s items)",
                items == kItems ? "10,000" : "100,000");
  std::printf(
      "%-48s marlix host %8.2f ms wall %8.2f ms processor   warm sqlite3 json_group_array %8.2f ms wall %8.2f ms "
      "processor   ratios %5.2f / %5.2f   %s\n",
      name, ours.wall_ms, ours.cpu_ms, shell_cost.wall_ms, shell_cost.cpu_ms, ours.wall_ms / shell_cost.wall_ms,
      ours.cpu_ms / shell_cost.cpu_ms, same ? "same text" : "TEXTS DIFFER");
  if (!same) {
    std::size_t at = 0;
    while (at < reference.size() && at < value.size() && reference[at] == value[at]) ++at;
    std::printf("  first difference at byte %zu: ours \"%s\", sqlite3 \"%s\"\n", at,
                std::string(value.substr(at > 40 ? at - 40 : 0, 80)).c_str(),
                reference.substr(at > 40 ? at - 40 : 0, 80).c_str());
  }
  marlix::bench::ratio_line(std::string(name) + ", wall / warm sqlite3", ours.wall_ms / shell_cost.wall_ms, 1.0);
  marlix::bench::ratio_line(std::string(name) + ", processor / warm sqlite3", ours.cpu_ms / shell_cost.cpu_ms, 1.0);
}

}  // namespace

int main(int argc, char** argv) {
  // "--host" runs only the comparison through the host ("--host 10000": of that size only).
  const bool host_only = argc > 1 && std::string_view(argv[1]) == "--host";
  const int host_size = host_only && argc > 2 ? std::atoi(argv[2]) : 0;
  char pattern[] = "/tmp/marlix-db-bench-XXXXXX";
  if (!mkdtemp(pattern)) die("cannot make a temporary folder");
  const fs::path dir = pattern;

  runtime::Runtime rt(1, 1);
  NoPage page;
  std::size_t bytes = 0;
  for (const int items : {kItems, kBigItems}) {
    if (host_size == 0 || host_size == items) through_the_host(rt, page, items, bytes);
  }
  if (host_only) {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return 0;
  }
  CoreSettings settings;
  settings.dirs.data = dir / "data";
  Core core(settings, rt, page);
  check(db::init_database(core.db, core.settings.dirs), "init");
  fill(core, kItems);
  const fs::path file = *core.db.database_path.copy();

  CoreSettings big_settings;
  big_settings.dirs.data = dir / "big";
  Core big(big_settings, rt, page);
  check(db::init_database(big.db, big.settings.dirs), "init");
  fill(big, kBigItems);
  const fs::path big_file = *big.db.database_path.copy();

  auto command_text = [&](Result<json::Written> (*handler)(Core&)) {
    auto value = handler(core);
    if (!value) die(value.error());
    bytes += value->size();
  };

  // The shell's start-up: the program, the open and the schema read, on a warm page cache.
  const fs::path start_sql = write_sql(dir, "start.sql", "SELECT 1 FROM batch_items LIMIT 0;");
  const double shell_start = median_ms([&] { run_shell(file, start_sql); });

  const fs::path items_sql =
      write_sql(dir, "items.sql",
                "SELECT id, batch_run_id, item_index, file_name, original_path, input_image_url, output_path, "
                "current_result_path, status, review_status, progress_text, error_message, retry_count, "
                "credits_cost, created_at, started_at, completed_at FROM batch_items WHERE batch_run_id = '" +
                    std::string(kRunId) + "' ORDER BY item_index ASC;");
  // get_batch_items: the 10,000 items of one run, and the 100,000 of one run in a store of its own.
  for (Core* store : {&core, &big}) {
    const fs::path& store_file = store == &core ? file : big_file;
    const double items = median_ms([&] {
      auto value = db::handlers::get_batch_items(*store, kRunId, std::nullopt, std::nullopt);
      if (!value) die(value.error());
      bytes += value->size();
    });
    const double items_shell = median_ms([&] { bytes += run_shell(store_file, items_sql); });
    report(store == &core ? "get_batch_items (10,000 items)" : "get_batch_items (100,000 items)", items, items_shell,
           shell_start, 1.5);
  }

  // get_batch_runs: the 50 newest runs with their per-run counts and costs.
  const double runs = median_ms([&] {
    auto value = db::handlers::get_batch_runs(core, std::nullopt);
    if (!value) die(value.error());
    bytes += value->size();
  });
  const fs::path runs_sql = write_sql(
      dir, "runs.sql",
      "SELECT id, input_dir, output_dir, prompt, official_special_id, official_special_name, backend, model, "
      "aspect_ratio, image_size, concurrency, persistent_mode, total_count, succeeded_count, failed_count, status, "
      "created_at, completed_at, COALESCE((SELECT COUNT(*) FROM batch_items WHERE batch_items.batch_run_id = "
      "batch_runs.id AND batch_items.status = 'reworked'), 0) AS reworked_count, COALESCE((SELECT "
      "SUM(batch_items.credits_cost) FROM batch_items WHERE batch_items.batch_run_id = batch_runs.id), 0.0) AS "
      "credits_cost FROM batch_runs ORDER BY created_at DESC LIMIT 50;");
  const double runs_shell = median_ms([&] { bytes += run_shell(file, runs_sql); });
  report("get_batch_runs (50 of 50 runs)", runs, runs_shell, shell_start, 0);

  // recover_interrupted_batch_items: 1,000 of the 10,000 items in progress, marked and their run recounted.
  const double recovery =
      median_ms([&] { command_text(db::handlers::recover_interrupted_batch_items); }, [&] { reset_in_progress(core); });
  const std::string in = std::string("status IN (") + kInProgress + ")";
  const fs::path recovery_sql = write_sql(
      dir, "recovery.sql",
      "BEGIN IMMEDIATE;\n"
      "SELECT id, batch_run_id, cloud_task_id, credits_cost, file_name FROM batch_items WHERE " +
          in +
          ";\n"
          "UPDATE batch_items SET status = 'failed', progress_text = '已中断', error_message = '应用重启导致任务中断', "
          "completed_at = CURRENT_TIMESTAMP WHERE " +
          in +
          ";\n"
          "UPDATE batch_runs SET succeeded_count = (SELECT COALESCE(SUM(CASE WHEN status IN ('completed', 'reworked', "
          "'confirmed') THEN 1 ELSE 0 END), 0) FROM batch_items WHERE batch_run_id = 'vorel-bench'), failed_count = "
          "(SELECT COALESCE(SUM(CASE WHEN status IN ('failed', 'cancelled') THEN 1 ELSE 0 END), 0) FROM batch_items "
          "WHERE batch_run_id = 'vorel-bench'), status = CASE WHEN status = 'running' THEN 'failed' ELSE status END, "
          "completed_at = CURRENT_TIMESTAMP WHERE id = 'vorel-bench';\n"
          "COMMIT;");
  const double recovery_shell =
      median_ms([&] { bytes += run_shell(file, recovery_sql); }, [&] { reset_in_progress(core); });
  report("recover_interrupted_batch_items", recovery, recovery_shell, shell_start, 0);

  std::printf("(median of %d runs each; %zu bytes of answers read)\n", kRepetitions, bytes);
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}
