// The event loop stays free while a short command whose work grows with its input runs: through the browser host,
// a send to the single-frame mode is held at its first write by a lock on the database, and the page's other
// commands are answered meanwhile; once the lock goes, the send ends as it would have. Between the send's payloads
// a short command that waits at the database goes first.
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

// One payload of batch run "r" whose result goes to {out}/a.png.
Value payload(const fs::path& dir, const fs::path& out, const std::string& item) {
  return Value{{"batchRunId", "r"},
               {"batchItemId", item},
               {"fileName", "a.png"},
               {"originalPath", (dir / "a.png").string()},
               {"currentResultPath", (out / "a.png").string()},
               {"outputTargetPath", (out / "a.png").string()},
               {"prompt", "p"},
               {"backend", "xais"},
               {"model", "m"},
               {"aspectRatio", "1:1"},
               {"imageSize", "2K"}};
}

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
  const Value payloads = Value::array({payload(dir.path(), out, "i")});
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

// A send of many payloads writes them back to back, each its own transaction; a short command that meets one of
// those commits in SQLite would poll the busy handler for a gap between two and keep missing it. Here a reader
// outside holds the send at the commit of its first payload, and a short command on the loop that writes a task
// waits behind that commit; once the reader goes, the send lets the command in before its second payload, which then
// finds the task the command wrote (a task of the same item and staging folder is taken up again, its prompt kept).
TEST(CommandLoop, AShortCommandWaitingAtTheDatabaseGoesBeforeTheSendsNextPayload) {
  BrowserHost host;
  const fs::path out = host.home() / "out";
  fs::create_directories(out);
  const fs::path data = host.data_dir();
  auto reader = db::Connection::open(data / "marlix.db");
  ASSERT_TRUE(reader) << reader.error();
  ASSERT_TRUE(reader->execute("BEGIN"));
  ASSERT_TRUE(reader->execute("SELECT count(*) FROM config"));  // its read lock stays until the transaction ends

  const Value payloads = Value::array({payload(host.home(), out, "i1"), payload(host.home(), out, "i2")});
  // The first payload's rows are in its journal: the send is at its commit, which waits for the reader to go.
  FolderWatch journal;
  ASSERT_TRUE(journal.add(data, IN_CREATE));
  const std::string args = json::write(Value{{"payloads", payloads}});
  auto send = std::async(std::launch::async, [&] { return host.call("create_single_frame_tasks_from_batch", args); });
  ASSERT_TRUE(journal.wait_until([&] { return fs::exists(data / "marlix.db-journal"); }));

  // The short command opens its connection and then waits behind that commit.
  FolderWatch opened;
  ASSERT_TRUE(opened.add(data, IN_OPEN));
  const std::string second_staging = (out / ".marlix_staging" / "r" / "i2" / "result").string();
  const std::string task = json::write(Value{{"input", Value{{"id", "from-the-loop"},
                                                             {"sourceType", "batch_result_rework"},
                                                             {"sourceBatchRunId", "r"},
                                                             {"sourceBatchItemId", "i2"},
                                                             {"stagingDir", second_staging},
                                                             {"prompt", "written on the loop"}}}});
  auto created = std::async(std::launch::async, [&] { return host.call("create_single_frame_task", task); });
  ASSERT_TRUE(opened.wait_for_change("marlix.db", IN_OPEN));
  ASSERT_TRUE(reader->execute("ROLLBACK"));

  const CommandResult made = created.get();
  ASSERT_TRUE(made.ok) << made.error;
  const CommandResult sent = send.get();
  ASSERT_TRUE(sent.ok) << sent.error;
  const Value tasks = Value::parse(sent.value_json);
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0]["prompt"], "p");
  EXPECT_EQ(tasks[1]["id"], "from-the-loop");
  EXPECT_EQ(tasks[1]["prompt"], "written on the loop");
}

}  // namespace
}  // namespace marlix::testing
