// A direct-route batch run of 30 items whose host is killed at a random point while items generate, twice, each
// time restarted on the same folders: the database stays sound, no result or moved original is torn or lost,
// every item left in progress is recovered exactly once, and every billed task that was neither used nor refunded
// when the host died is listed with its item, so that the page can give it back.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "batch_config.hpp"
#include "browser_host.hpp"
#include "db/sqlite.hpp"
#include "image_fixtures.hpp"
#include "json/value.hpp"
#include "sim.hpp"
#include "temp_dir.hpp"

namespace marlix::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kItems = 30;

std::string read_bytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A PNG file that ends in its closing chunk: written whole.
bool whole_png(const std::string& bytes) {
  static const std::string signature("\x89PNG\r\n\x1a\n", 8);
  static const std::string end("IEND\xae\x42\x60\x82", 8);
  return bytes.size() > 16 && bytes.starts_with(signature) && bytes.ends_with(end);
}

std::vector<std::string> column(db::Connection& c, const std::string& sql) {
  std::vector<std::string> out;
  auto stmt = db::Statement::prepare(c, sql);
  if (!stmt) return {"<" + stmt.error() + ">"};
  for (;;) {
    auto row = stmt->step();
    if (!row) return {"<" + row.error() + ">"};
    if (!*row) return out;
    if (auto t = stmt->text(0)) out.push_back(*t);
  }
}

std::string environment_name(const std::string& setting) {
  std::string out = "MARLIX_";
  for (const char ch : setting) out += (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : ch;
  return out;
}

TEST(BatchCrash, AKilledDirectRunLosesNoFileAndListsEveryUnusedBilledTask) {
  Sim sim;
  sim.clock(json::Value{{"speed", 20}});
  TempDir home;
  TempDir work;
  const fs::path in = work.path() / "in";
  const fs::path out = work.path() / "out";
  fs::create_directories(in);
  const std::string png = flat_png(32, 24, 3);
  for (int i = 0; i < kItems; ++i) std::ofstream(in / ("img" + std::to_string(i) + ".png"), std::ios::binary) << png;

  std::map<std::string, std::string> env{{"HOME", home.path().string()},
                                         {"XDG_DATA_HOME", (home.path() / "data").string()},
                                         {"XDG_CACHE_HOME", (home.path() / "cache").string()},
                                         {"XDG_CONFIG_HOME", (home.path() / "config").string()}};
  for (const auto& [key, value] : sim.settings().items()) {
    if (key != "cloud_server") env[environment_name(key)] = value.get<std::string>();
  }
  const fs::path database = home.path() / "data" / MARLIX_APP_IDENTIFIER / "marlix.db";
  json::Value config = batch_run_config(in.string(), out.string(), sim.url(), kDemoToken);
  config["backend"] = "ai521_async";
  config["concurrency"] = 6;

  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::set<std::string> listed_before;
  std::size_t may_be_unwritten = 0;  // items caught between a billing reply and its row, over every round
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::size_t submitted = sim.log({{"route", "ai521.submit"}}).size();
    {
      BrowserHost host(env);
      std::thread caller([&host, &config] {
        try {
          (void)host.call("start_processing", json::Value{{"config", config}}.dump());
        } catch (...) {
          // The host dies under the call.
        }
      });
      // A random point among the generations, told by the simulator: the host is killed as the n-th one arrives.
      const int n = std::uniform_int_distribution<int>(1, 10)(random);
      sim.wait_for({{"route", "ai521.submit"}}, static_cast<int>(submitted) + n, 120000);
      const auto status = host.process().stop(SIGKILL);
      ASSERT_TRUE(status && WIFSIGNALED(*status));
      caller.join();
    }

    std::set<std::string> in_progress;
    std::set<std::string> used_tasks;
    std::size_t billing_now = 0;
    {
      auto c = db::Connection::open(database);
      ASSERT_TRUE(c) << c.error();
      EXPECT_EQ(column(*c, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
      for (const auto& id : column(*c,
                                   "SELECT id FROM batch_items WHERE status IN ('started','retrying','billing',"
                                   "'uploading','generating','downloading','saving')")) {
        in_progress.insert(id);
      }
      billing_now = column(*c, "SELECT id FROM batch_items WHERE status = 'billing'").size();
      for (const auto& t : column(*c, "SELECT cloud_task_id FROM batch_items WHERE status = 'completed'")) {
        used_tasks.insert(t);
      }
    }
    ASSERT_FALSE(in_progress.empty()) << "killed while items were generating";

    BrowserHost host(env);
    const auto recovered = host.call("recover_interrupted_batch_items");
    ASSERT_TRUE(recovered.ok) << recovered.error;
    std::multiset<std::string> listed;
    std::map<std::string, std::string> listed_tasks;  // task -> item
    for (const auto& item : json::Value::parse(recovered.value_json)) {
      listed.insert(item["id"].get<std::string>());
      if (item["cloudTaskId"].is_string()) listed_tasks[item["cloudTaskId"].get<std::string>()] = item["id"];
    }
    EXPECT_EQ(listed, std::multiset<std::string>(in_progress.begin(), in_progress.end()))
        << "every interrupted item exactly once";
    for (const auto& [task, item] : listed_tasks) {
      EXPECT_EQ(used_tasks.count(task), 0u) << task << " was used by a completed item, yet listed for " << item;
      EXPECT_EQ(listed_before.count(task), 0u) << task << " listed by an earlier recovery too";
      listed_before.insert(task);
    }
    // Every charge the simulator holds is used, refunded, or listed. The one exception is a task whose reply
    // the host had not yet written down when it died: its item's row still says "billing".
    std::vector<std::string> unaccounted;
    for (const auto& task : sim.control("GET", "/__sim/tasks")) {
      if (task["kind"] != "billing" || task["refunded"].get<bool>()) continue;
      const std::string id = task["id"];
      if (!used_tasks.count(id) && !listed_before.count(id)) unaccounted.push_back(id);
    }
    may_be_unwritten += billing_now;
    EXPECT_LE(unaccounted.size(), may_be_unwritten) << "billed tasks lost: " << unaccounted.size();
    EXPECT_EQ(host.call("recover_interrupted_batch_items").value_json, "[]");

    // Results are whole; originals are all there, in the input folder or moved aside whole.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(out, ec)) {
      if (entry.path().extension() == ".png") {
        EXPECT_TRUE(whole_png(read_bytes(entry.path()))) << entry.path();
      }
    }
    int originals = 0;
    for (const fs::path& folder : {in, in / "已处理"}) {
      for (const auto& entry : fs::directory_iterator(folder, ec)) {
        if (!entry.is_regular_file()) continue;
        ++originals;
        EXPECT_EQ(read_bytes(entry.path()), png) << entry.path();
      }
    }
    EXPECT_EQ(originals, kItems);
  }
}

}  // namespace
}  // namespace marlix::testing
