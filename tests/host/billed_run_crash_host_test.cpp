// A host killed while billed runs generate (their generation streams held open by the simulator), then started
// again on the same folders: each charge is given back exactly once, by one path only. A single-frame run's task
// fails with the interruption text at the start, and its charge is refunded at the first run command (a single
// frame or a batch) that brings the log-in (the journal never holds it); a batch item's charge is left to the page's
// recovery, which lists it; a later start and run refund nothing more. A run that holds no charge of ours fails
// its task at the start too.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "batch_config.hpp"
#include "browser_host.hpp"
#include "folder_watch.hpp"
#include "host_session.hpp"
#include "http_client.hpp"
#include "image_fixtures.hpp"
#include "json/value.hpp"
#include "sim.hpp"
#include "temp_dir.hpp"

namespace marlix::testing {
namespace {

namespace fs = std::filesystem;

struct Folders {
  TempDir home;
  std::map<std::string, std::string> env;
  fs::path journal;

  explicit Folders(const Sim& sim) : env(simulator_direct_route_env(sim.settings())) {
    env["HOME"] = home.path().string();
    env["XDG_DATA_HOME"] = (home.path() / "data").string();
    env["XDG_CACHE_HOME"] = (home.path() / "cache").string();
    env["XDG_CONFIG_HOME"] = (home.path() / "config").string();
    journal = home.path() / "data" / MARLIX_APP_IDENTIFIER / "open-charges";
  }
};

std::size_t entries_in(const fs::path& folder) {
  std::error_code ec;
  std::size_t n = 0;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// The refund requests the simulator received, by task id.
std::map<std::string, int> refunds_by_task(Sim& sim) {
  std::map<std::string, int> out;
  for (const auto& r : sim.log({{"route", "generate.refund"}})) ++out[r["json"]["task_id"].get<std::string>()];
  return out;
}

std::set<std::string> billed_tasks(Sim& sim) {
  std::set<std::string> out;
  for (const auto& t : sim.control("GET", "/__sim/tasks")) {
    if (t["kind"] == "billing") out.insert(t["id"].get<std::string>());
  }
  return out;
}

json::Value single_frame_input(const Sim& sim, const fs::path& image, const std::string& id = "sf-1") {
  return json::Value{{"id", id},
                     {"prompt", "a cat"},
                     {"backend", "xais_async"},
                     {"model", "gpt-image-2"},
                     {"aspectRatio", "1:1"},
                     {"sourceImagePath", image.string()},
                     {"cloudServer", sim.url()},
                     {"token", kDemoToken}};
}

json::Value task_row(BrowserHost& host, const std::string& id) {
  const auto listed = host.call("get_single_frame_tasks");
  EXPECT_TRUE(listed.ok) << listed.error;
  for (const auto& row : json::Value::parse(listed.value_json)) {
    if (row["id"] == id) return row;
  }
  return json::Value();
}

// Every generation stream of the direct route stays open and silent after its first progress line.
void hold_generations(Sim& sim) {
  sim.script(
      json::Value{{"route", "xais.wait"},
                  {"chunks", json::Value::array({json::Value{{"data", {{"progress", 5}, {"status", "running"}}}}})},
                  {"end", "hold"},
                  {"times", nullptr}});
}

// Undoes hold_generations: streams run to their end, without waiting.
void let_generations_finish(Sim& sim) {
  sim.control("DELETE", "/__sim/scenarios");
  sim.config(json::Value{{"xais_task_ms", 0}});
}

// Starts `command` on a thread of its own; the host dies under it.
std::thread call_in_background(BrowserHost& host, std::string command, std::string args) {
  return std::thread([&host, command = std::move(command), args = std::move(args)] {
    try {
      (void)host.call(command, args);
    } catch (...) {
      // The host was killed mid-call.
    }
  });
}

void kill_host(BrowserHost& host) {
  const auto status = host.process().stop(SIGKILL);
  ASSERT_TRUE(status && WIFSIGNALED(*status));
}

// Starts a single-frame run and kills the host once the simulator has seen the run's request on `route`.
void kill_single_frame_run_at(const Folders& folders, Sim& sim, const json::Value& input, const std::string& route) {
  BrowserHost host(folders.env);
  std::thread run = call_in_background(host, "start_single_frame_task", json::Value{{"input", input}}.dump());
  sim.wait_for({{"route", route}}, 1, 60000);
  kill_host(host);
  run.join();
}

// The task as the start after the kill left it.
void expect_interrupted(BrowserHost& host, const std::string& id) {
  const json::Value row = task_row(host, id);
  EXPECT_EQ(row["status"], "failed") << row.dump();
  EXPECT_EQ(row["errorMessage"], "应用重启导致任务中断");
}

// No entry on disk carries the log-in, in any form the bytes could hold it.
bool journal_holds_token(const fs::path& journal) {
  std::error_code ec;
  for (fs::directory_iterator it(journal, ec), end; !ec && it != end; it.increment(ec)) {
    if (read_text_file(it->path()).find(kDemoToken) != std::string::npos) return true;
  }
  return false;
}

// A single-frame run that goes through to its end, bringing the log-in with it.
void run_to_the_end(BrowserHost& host, Sim& sim, const fs::path& image, const std::string& id) {
  const auto done =
      host.call("start_single_frame_task", json::Value{{"input", single_frame_input(sim, image, id)}}.dump());
  ASSERT_TRUE(done.ok) << done.error;
  EXPECT_EQ(json::Value::parse(done.value_json)["status"], "completed") << done.value_json;
}

// After a run command that refunds: the journal empties once its refunds have ended.
void wait_for_empty_journal(const fs::path& journal) {
  FolderWatch watch;
  ASSERT_TRUE(watch.add(journal, IN_DELETE | IN_MOVED_FROM));
  ASSERT_TRUE(watch.wait_until([&] { return entries_in(journal) == 0; }));
}

TEST(BilledRunCrash, AKilledDirectSingleFrameRunIsRefundedOnceByTheFirstRunAfterTheRestart) {
  Sim sim;
  Folders folders(sim);
  hold_generations(sim);
  const fs::path image = folders.home.path() / "main.png";
  write_text_file(image, flat_png(32, 24, 3));
  kill_single_frame_run_at(folders, sim, single_frame_input(sim, image), "xais.wait");
  const std::set<std::string> billed = billed_tasks(sim);
  ASSERT_EQ(billed.size(), 1u);
  const std::string charge = *billed.begin();
  EXPECT_TRUE(refunds_by_task(sim).empty()) << "nothing was refunded before the restart";
  EXPECT_EQ(entries_in(folders.journal), 1u);

  {
    BrowserHost host(folders.env);
    // Set-up has settled the task before the first command is answered; the refund waits for a log-in.
    expect_interrupted(host, "sf-1");
    EXPECT_TRUE(refunds_by_task(sim).empty());
    EXPECT_EQ(entries_in(folders.journal), 1u);
    EXPECT_FALSE(journal_holds_token(folders.journal));

    // The next run brings the log-in: the charge goes back beside it, and the run's own bill stands.
    let_generations_finish(sim);
    run_to_the_end(host, sim, image, "sf-2");
    wait_for_empty_journal(folders.journal);
  }
  EXPECT_EQ(refunds_by_task(sim), (std::map<std::string, int>{{charge, 1}}));
  EXPECT_TRUE(sim.control("GET", "/__sim/tasks/" + charge)["refunded"].get<bool>());

  // A second start finds nothing open, and another run refunds nothing; the task stays as the first one left it.
  {
    BrowserHost host(folders.env);
    EXPECT_EQ(task_row(host, "sf-1")["status"], "failed");
    EXPECT_EQ(entries_in(folders.journal), 0u);
    run_to_the_end(host, sim, image, "sf-3");
  }
  EXPECT_EQ(refunds_by_task(sim), (std::map<std::string, int>{{charge, 1}}));
}

// A run on the server route holds no charge of ours (the server bills on its side): killed while the server
// generates, its task fails with the interruption text at the next start all the same, and nothing is refunded.
TEST(BilledRunCrash, AKilledServerRouteSingleFrameRunFailsItsTaskAtTheRestart) {
  Sim sim;
  Folders folders(sim);
  sim.script(json::Value{{"route", "generate.sync"}, {"fault", "hang_no_answer"}, {"times", nullptr}});
  const fs::path image = folders.home.path() / "main.png";
  write_text_file(image, flat_png(32, 24, 3));
  json::Value input = single_frame_input(sim, image);
  input["backend"] = "xais";
  kill_single_frame_run_at(folders, sim, input, "generate.sync");
  BrowserHost host(folders.env);
  expect_interrupted(host, "sf-1");
  EXPECT_TRUE(refunds_by_task(sim).empty());
  EXPECT_EQ(entries_in(folders.journal), 0u);
}

TEST(BilledRunCrash, ABatchItemAndASingleFrameRunKilledTogetherAreEachRefundedOnceByTheirOwnPath) {
  Sim sim;
  Folders folders(sim);
  hold_generations(sim);
  const fs::path in = folders.home.path() / "in";
  const fs::path out = folders.home.path() / "out";
  fs::create_directories(in);
  write_text_file(in / "item.png", flat_png(32, 24, 3));
  const fs::path image = folders.home.path() / "main.png";
  write_text_file(image, flat_png(32, 24, 3));
  json::Value config = batch_run_config(in.string(), out.string(), sim.url(), kDemoToken);
  config["backend"] = "xais_async";
  config["concurrency"] = 1;
  {
    BrowserHost host(folders.env);
    std::thread batch = call_in_background(host, "start_processing", json::Value{{"config", config}}.dump());
    std::thread single = call_in_background(host, "start_single_frame_task",
                                            json::Value{{"input", single_frame_input(sim, image)}}.dump());
    sim.wait_for({{"route", "xais.wait"}}, 2, 60000);
    kill_host(host);
    batch.join();
    single.join();
  }
  const std::set<std::string> billed = billed_tasks(sim);
  ASSERT_EQ(billed.size(), 2u);
  EXPECT_EQ(entries_in(folders.journal), 1u) << "only the single-frame run journals its charge";

  std::string batch_charge;
  {
    BrowserHost host(folders.env);
    EXPECT_FALSE(journal_holds_token(folders.journal));
    // A batch start brings the log-in too, whatever it then finds (here: no image, so it ends at once): the
    // single-frame charge goes back beside it.
    const fs::path empty = folders.home.path() / "empty";
    fs::create_directories(empty);
    (void)host.call("start_processing",
                    json::Value{{"config", batch_run_config(empty.string(), (folders.home.path() / "out2").string(),
                                                            sim.url(), kDemoToken)}}
                        .dump());
    wait_for_empty_journal(folders.journal);
    // The page's recovery lists the batch item's charge, which the start left alone; the page refunds it.
    const auto recovered = host.call("recover_interrupted_batch_items");
    ASSERT_TRUE(recovered.ok) << recovered.error;
    const json::Value items = json::Value::parse(recovered.value_json);
    ASSERT_EQ(items.size(), 1u) << items.dump();
    ASSERT_TRUE(items[0]["cloudTaskId"].is_string()) << items.dump();
    batch_charge = items[0]["cloudTaskId"].get<std::string>();
    EXPECT_EQ(refunds_by_task(sim).count(batch_charge), 0u) << "the start refunded the batch item's charge too";
    EXPECT_EQ(task_row(host, "sf-1")["status"], "failed");
  }
  const auto refunded =
      http_request("POST", sim.url() + "/api/generate/refund",
                   {std::string("Authorization: Bearer ") + kDemoToken, "Content-Type: application/json"},
                   json::Value{{"task_id", batch_charge}}.dump());
  ASSERT_EQ(refunded.status, 200) << refunded.body;

  {
    BrowserHost host(folders.env);
    EXPECT_EQ(host.call("recover_interrupted_batch_items").value_json, "[]");
  }
  const auto refunds = refunds_by_task(sim);
  EXPECT_EQ(refunds.size(), 2u);
  for (const std::string& task : billed) {
    EXPECT_EQ(refunds.count(task) ? refunds.at(task) : 0, 1) << task;
    EXPECT_TRUE(sim.control("GET", "/__sim/tasks/" + task)["refunded"].get<bool>()) << task;
  }
}

}  // namespace
}  // namespace marlix::testing
