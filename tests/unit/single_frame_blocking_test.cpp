// Single-frame runs that wait on the database leave the runtime's workers free: the forced-stop watcher and the
// timers of every other run keep their threads while SQLite blocks.
#include <boost/asio/post.hpp>
#include <future>
#include <memory>
#include <mutex>

#include "single_frame_run_fixture.hpp"

namespace marlix::testing {
namespace {

using json::Value;

TEST_F(SingleFrameRunTest, RunsHeldByTheDatabaseLeaveTheWorkersFree) {
  auto holder = db::open_database(tc.core.db);
  ASSERT_TRUE(holder) << holder.error();
  ASSERT_TRUE(holder->execute("BEGIN IMMEDIATE"));

  // As many runs as the runtime has workers, each past its first step and so at its first write.
  struct Started {
    std::mutex mutex;
    int count = 0;
    std::promise<void> all;
  };
  auto started = std::make_shared<Started>();
  auto all_started = started->all.get_future();
  tc.host.on_event = [started](std::string_view name, const std::string& payload) {
    if (name != "single-frame-event" || payload.find(R"("step":"ipc_start")") == std::string::npos) return;
    std::lock_guard lock(started->mutex);
    if (++started->count == 2) started->all.set_value();
  };
  auto first = start(input(Value{{"candidateId", "c1"}}));
  auto second = start(input(Value{{"candidateId", "c2"}}));
  all_started.wait();

  auto worker_free = std::make_shared<std::promise<void>>();
  boost::asio::post(tc.runtime.executor(), [worker_free] { worker_free->set_value(); });
  worker_free->get_future().wait();
  EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "a run ended before";
  EXPECT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "a run ended before";

  ASSERT_TRUE(holder->execute("ROLLBACK"));
  for (auto* run : {&first, &second}) {
    auto task = run->get();
    ASSERT_TRUE(task) << task.error();
    EXPECT_EQ(task->status, "completed") << task->error_message.value_or("");
  }
  tc.host.on_event = nullptr;
}

}  // namespace
}  // namespace marlix::testing
