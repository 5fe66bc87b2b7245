// The store's listings as the page receives them: every reply text over one planted store, compared byte for
// byte with tests/golden/db_listings.txt (MARLIX_UPDATE_GOLDEN=1 rewrites it). The store holds what the writers
// make and what they never make: NULLs, numbers of every shape, escapes, invalid UTF-8, unreadable rows.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "commands/dispatcher.hpp"
#include "commands/table.hpp"
#include "db/loaders.hpp"
#include "db_fixture.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace marlix::testing {
namespace {

namespace fs = std::filesystem;

class DbListings : public DbTest {
 protected:
  // The reply as the page receives it: "ok " and the value's text, or "error " and the error's text.
  std::string call(const std::string& name, const std::string& args = "{}") {
    auto parsed = json::parse_value(args);
    EXPECT_TRUE(parsed) << args;
    std::string out = "<no answer>";
    auto reply = std::make_shared<commands::Reply>(
        [&out](commands::Answer a) { out = (a.ok ? "ok " : "error ") + std::move(a.text); });
    const auto handled =
        dispatcher_.dispatch(core(), commands::Call{name, commands::Payload::of(std::move(*parsed)), std::move(reply)});
    EXPECT_EQ(handled, commands::Dispatched::Handled) << name;
    return out;
  }

  void plant() {
    exec(
        "INSERT INTO batch_runs (id, input_dir, output_dir, prompt, official_special_id, official_special_name, "
        "backend, model, aspect_ratio, image_size, concurrency, persistent_mode, total_count, succeeded_count, "
        "failed_count, status, created_at, completed_at) VALUES "
        "('run-a', '/in/甲', '/out/\"q\"\\b', '换成白底\n第二行\t制表', 'sp-1', '特效', 'xais', 'm1', '3:4', '2K', "
        "3, 1, 12, 2, 1, 'completed', '2024-03-04 05:06:00', '2024-03-04 05:07:00'),"
        "('run-b', '/in', '/out', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
        "'running', '2024-03-05 00:00:00', NULL),"
        "('run-c', '/in', '/out', 'p', NULL, NULL, 'ai521', 'm', '1:1', NULL, 0, 0, 0, 0, 0, 'failed', "
        "NULL, NULL),"
        "('run-x', '/in', '/out', 'p', NULL, NULL, 'x', 'm', '1:1', NULL, x'01', 1, 1, 0, 0, 'running', "
        "'2024-03-06 00:00:00', NULL),"
        "('run-e', '/in', '/out', 'p', NULL, NULL, 'x', 'm', '1:1', NULL, 1, 7, 1, 0, 0, 'completed', "
        "'2024-03-01 00:00:00', '2024-03-01 00:00:01')");
    exec("UPDATE batch_runs SET prompt = CAST(x'e68da2ff41' AS TEXT) WHERE id = 'run-c'");
    exec(
        "INSERT INTO batch_items (id, batch_run_id, item_index, file_name, original_path, input_image_url, "
        "output_path, current_result_path, status, review_status, progress_text, cloud_task_id, credits_cost, "
        "error_message, retry_count, created_at, started_at, completed_at) VALUES "
        "('a', 'run-a', 0, 'a.jpg', '/in/甲/a.jpg', 'https://img.example/a.jpg', '/out/a.png', '/out/a.png', "
        "'completed', 'approved', '完成', 'task-a', 0.1, NULL, 0, '2024-03-04 05:06:01', '2024-03-04 05:06:02', "
        "'2024-03-04 05:06:03'),"
        "('b', 'run-a', 1, 'b\"\\\n.jpg', '/in/b.jpg', NULL, NULL, NULL, 'failed', 'rejected', "
        "'x' || char(1) || char(31) || char(127) || 'y', NULL, 2, '失败：\r\n原因', 3, NULL, NULL, NULL),"
        "('c', 'run-a', 2, 'c.jpg', '/in/c.jpg', NULL, NULL, NULL, 'generating', 'unreviewed', '生成中', "
        "'task-c', 1e20, NULL, 9223372036854775807, '2024-03-04 05:06:01', NULL, NULL),"
        "('d', 'run-a', 3, 'd.jpg', '/in/d.jpg', NULL, NULL, NULL, 'uploading', 'unreviewed', NULL, NULL, "
        "1.5e-7, NULL, -1, '2024-03-04 05:06:01', NULL, NULL),"
        "('e', 'run-a', 4, 'e.jpg', '/in/e.jpg', NULL, NULL, NULL, 'completed', NULL, NULL, NULL, NULL, NULL, 0, "
        "NULL, NULL, NULL),"
        "('f', 'run-a', 5, 'f.jpg', '/in/f.jpg', NULL, NULL, NULL, 'completed', 'unreviewed', NULL, NULL, "
        "x'00', NULL, 0, NULL, NULL, NULL),"
        "('g', 'run-a', -7, 'g.jpg', '/in/g.jpg', NULL, NULL, NULL, 'reworked', 'unreviewed', NULL, NULL, "
        "-0.0, NULL, 0, NULL, NULL, NULL),"
        "('h', 'run-a', 7, 'h.jpg', '/in/h.jpg', NULL, NULL, NULL, 'completed', 'unreviewed', NULL, NULL, "
        "123456789.125, NULL, 'many', NULL, NULL, NULL),"
        "('i', 'run-a', 8, 'i.jpg', '/in/i.jpg', 'https://img.example/i.jpg', NULL, NULL, 'saving', "
        "'unreviewed', NULL, 'task-i', NULL, NULL, 0, NULL, NULL, NULL),"
        "('j', 'run-b', 0, 'j.jpg', '/in/j.jpg', NULL, NULL, NULL, 'billing', 'unreviewed', NULL, '', 3.0, "
        "NULL, 0, NULL, NULL, NULL),"
        "('k', 'run-b', 1, 'k.jpg', '/in/k.jpg', NULL, NULL, NULL, 'started', 'unreviewed', NULL, x'aa', NULL, "
        "NULL, 0, NULL, NULL, NULL)");
    exec("UPDATE batch_items SET file_name = CAST(x'41ff42c3' AS TEXT) WHERE id = 'i'");
    exec(
        "INSERT INTO tasks (id, original_image, prompt, parameters, status, remote_url, local_path, created_at) "
        "VALUES ('t1', '/in/a.jpg', '换成白底', '{\"k\":1}', 'completed', 'https://r.example/1', '/out/1.png', "
        "'2024-01-01 00:00:01'),"
        "('t2', '/in/b.jpg', NULL, '{}', 'queued', '', '', '2024-01-01 00:00:02'),"
        "('t3', '/in/\"c\".jpg', 'p\\q', '{}', 'failed', '', '', '2024-01-01 00:00:03'),"
        "('t4', '/in/d.jpg', 'p', '{}', 'queued', '', '', NULL)");
  }

 private:
  commands::Dispatcher dispatcher_{commands::command_table()};
};

TEST_F(DbListings, RepliesOverAPlantedStoreMatchTheGoldenFile) {
  plant();
  std::string out;
  auto record = [&](const std::string& what, const std::string& reply) { out += what + "\n" + reply + "\n\n"; };
  for (const char* args : {R"({"batchRunId":"run-a"})", R"({"batchRunId":"run-b"})", R"({"batchRunId":"none"})"}) {
    record(std::string("get_batch_items ") + args, call("get_batch_items", args));
  }
  for (const char* args : {"{}", R"({"limit":2})", R"({"limit":-5})"}) {
    record(std::string("get_batch_runs ") + args, call("get_batch_runs", args));
  }
  record("get_history {}", call("get_history"));
  // The single-item form the task store answers, with the run's total.
  auto c = connect();
  for (const char* id : {"a", "b", "e", "j"}) {
    auto item = db::load_batch_item_event(c, id);
    ASSERT_TRUE(item) << item.error();
    ASSERT_TRUE(item->has_value());
    record(std::string("load_batch_item_event ") + id, db::to_json_text(**item));
  }
  record("recover_interrupted_batch_items {}", call("recover_interrupted_batch_items"));
  record("recover_interrupted_batch_items {} again", call("recover_interrupted_batch_items"));

  const fs::path golden = fs::path(MARLIX_GOLDEN_DIR) / "db_listings.txt";
  if (std::getenv("MARLIX_UPDATE_GOLDEN")) write_text_file(golden, out);
  EXPECT_EQ(out, read_text_file(golden));
}

}  // namespace
}  // namespace marlix::testing
