// A process killed in the middle of a stream of item upserts leaves a sound database, and the next start recovers
// the items it left in progress.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "browser_host.hpp"
#include "db/sqlite.hpp"

namespace marlix::testing {
namespace {

namespace fs = std::filesystem;

std::string first_value(db::Connection& c, const char* sql) {
  auto stmt = db::Statement::prepare(c, sql);
  if (!stmt) return "<" + stmt.error() + ">";
  auto row = stmt->step();
  if (!row) return "<" + row.error() + ">";
  if (!*row) return "<none>";
  if (auto t = stmt->text(0)) return *t;
  if (auto n = stmt->integer(0)) return std::to_string(*n);
  return "<other>";
}

TEST(DbCrash, AKilledWriterLeavesASoundFileWhoseInterruptedItemsAreRecovered) {
  TempDir home;
  const fs::path data = home.path() / "data" / MARLIX_APP_IDENTIFIER;
  ChildProcess writer(MARLIX_DB_WRITER_PATH, {data.string()}, {});
  ASSERT_EQ(writer.read_line(std::chrono::seconds(30)), "ready") << writer.drain_stderr();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto status = writer.stop(SIGKILL);
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFSIGNALED(*status)) << writer.drain_stderr();

  std::string in_progress;
  {
    auto c = db::Connection::open(data / "marlix.db");
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(first_value(*c, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(first_value(*c, "PRAGMA foreign_key_check"), "<none>");
    in_progress = first_value(*c,
                              "SELECT COUNT(*) FROM batch_items WHERE status IN ('started','retrying','billing',"
                              "'uploading','generating','downloading','saving')");
    // The writer says "ready" only after item 20, so at least items 0, 3, 6 and so on to 18 are
    // unfinished.
    ASSERT_GT(std::stoi(in_progress), 0);
  }

  // The data home is the parent of the writer's folder, so the host opens the database the writer
  // filled.
  BrowserHost host({{"XDG_DATA_HOME", (home.path() / "data").string()}});
  const auto recovered = host.call("recover_interrupted_batch_items");
  ASSERT_TRUE(recovered.ok) << recovered.error;
  // One reply object per interrupted item, each with its billed task when it had one.
  std::size_t objects = 0;
  for (std::size_t at = 0; (at = recovered.value_json.find("\"batchRunId\":\"vorel-killed\"", at)) != std::string::npos;
       ++at) {
    ++objects;
  }
  EXPECT_EQ(objects, static_cast<std::size_t>(std::stoi(in_progress)));
  EXPECT_NE(recovered.value_json.find(R"("cloudTaskId":"task-0","creditsCost":0.5)"), std::string::npos);

  auto c = db::Connection::open(data / "marlix.db");
  ASSERT_TRUE(c);
  EXPECT_EQ(first_value(*c,
                        "SELECT COUNT(*) FROM batch_items WHERE status IN ('started','retrying','billing',"
                        "'uploading','generating','downloading','saving')"),
            "0");
  EXPECT_EQ(first_value(*c, "SELECT status FROM batch_runs WHERE id = 'vorel-killed'"), "failed");
  // The comparison itself yields 1 when both counts agree.
  EXPECT_EQ(first_value(*c,
                        "SELECT (SELECT COUNT(*) FROM batch_items WHERE status = 'failed') = "
                        "(SELECT failed_count FROM batch_runs)"),
            "1");
  EXPECT_EQ(first_value(*c, "PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace marlix::testing
