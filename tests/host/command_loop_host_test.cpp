// The event loop stays free while a short command whose work grows with its input runs: through the browser host,
// a send to the single-frame mode is held at its first write by a lock on the database, and the page's other
// commands are answered meanwhile; once the lock goes, the send ends as it would have.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "browser_host.hpp"
#include "db/sqlite.hpp"
#include "folder_watch.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace marlix::testing {
namespace {

namespace fs = std::filesystem;
using json::Value;

TEST(CommandLoop, OtherCommandsAreAnsweredWhileASendToTheSingleFrameModeWaits) {
  TempDir dir;
  const fs::path out = dir.path() / "out";
  fs::create_directories(out);
  BrowserHost host({{"HOME", dir.path().string()},
                    {"XDG_DATA_HOME", (dir.path() / "data").string()},
                    {"XDG_CACHE_HOME", (dir.path() / "cache").string()},
                    {"XDG_CONFIG_HOME", (dir.path() / "config").string()}});
  ASSERT_TRUE(host.call("save_config", R"({"key":"k","value":"v"})").ok);

  // The send reads, makes the staging folder, reads again and then waits for the write lock this holds.
  auto holder = db::Connection::open(dir.path() / "data" / MARLIX_APP_IDENTIFIER / "marlix.db");
  ASSERT_TRUE(holder) << holder.error();
  ASSERT_TRUE(holder->execute("BEGIN IMMEDIATE"));
  FolderWatch watch;
  ASSERT_TRUE(watch.add(out, IN_CREATE));
  const Value payloads = Value::array({Value{{"batchRunId", "r"},
                                             {"batchItemId", "i"},
                                             {"fileName", "a.png"},
                                             {"originalPath", (dir.path() / "a.png").string()},
                                             {"currentResultPath", (out / "a.png").string()},
                                             {"outputTargetPath", (out / "a.png").string()},
                                             {"prompt", "p"},
                                             {"backend", "xais"},
                                             {"model", "m"},
                                             {"aspectRatio", "1:1"},
                                             {"imageSize", "2K"}}});
  const std::string args = json::write(Value{{"payloads", payloads}});
  auto send = std::async(std::launch::async, [&] { return host.call("create_single_frame_tasks_from_batch", args); });
  ASSERT_TRUE(watch.wait_until([&] { return fs::exists(out / ".marlix_staging"); }));

  // Held at its write, the send leaves the loop to the others: each answers while it is still unanswered.
  const CommandResult config = host.call("get_config", R"({"key":"k"})");
  EXPECT_TRUE(config.ok) << config.error;
  EXPECT_EQ(config.value_json, R"("v")");
  EXPECT_TRUE(host.call("force_stop_processing").ok);
  EXPECT_TRUE(host.call("get_in_flight_cost").ok);
  EXPECT_EQ(send.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the send answered first";

  ASSERT_TRUE(holder->execute("ROLLBACK"));
  const CommandResult sent = send.get();
  ASSERT_TRUE(sent.ok) << sent.error;
  const Value tasks = Value::parse(sent.value_json);
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0]["sourceType"], "batch_result_rework");
  EXPECT_EQ(tasks[0]["stagingDir"], (out / ".marlix_staging" / "r" / "i" / "result").string());
}

}  // namespace
}  // namespace marlix::testing
