#pragma once
// A core with a fresh database that calls the single-frame commands through the real command table, plants rows
// and files directly, and snapshots the tables and folders so that a refused command can be shown to change
// nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>
#include <string>

#include "commands/dispatcher.hpp"
#include "commands/table.hpp"
#include "db_fixture.hpp"
#include "json/reader.hpp"

namespace marlix::testing {

namespace fs = std::filesystem;

class SingleFrameTest : public DbTest {
 protected:
  commands::Answer call(const std::string& name, const std::string& args_json) {
    auto promise = std::make_shared<std::promise<commands::Answer>>();
    auto future = promise->get_future();
    auto reply = std::make_shared<commands::Reply>([promise](commands::Answer a) { promise->set_value(std::move(a)); });
    auto args = json::parse_value(args_json);
    EXPECT_TRUE(args.has_value()) << args_json;
    dispatcher_.dispatch(core(), commands::Call{name, commands::Payload::of(*args), reply});
    reply.reset();
    return future.get();
  }
  // The reply's value as parsed JSON; fails the test on an error.
  json::Value ok(const std::string& name, const std::string& args_json = "{}") {
    const auto a = call(name, args_json);
    EXPECT_TRUE(a.ok) << name << " " << args_json << ": " << a.text;
    if (!a.ok) return json::Value();
    return json::Value::parse(a.text);
  }
  std::string error(const std::string& name, const std::string& args_json) {
    const auto a = call(name, args_json);
    EXPECT_FALSE(a.ok) << name << " " << args_json << " answered " << a.text;
    return a.text;
  }

  // Every row of the tables this store reads or writes, as text.
  std::string dump() {
    std::string out;
    auto c = connect();
    for (const char* table :
         {"batch_runs", "batch_items", "single_frame_tasks", "single_frame_candidates", "batch_item_versions"}) {
      auto stmt = db::Statement::prepare(c, std::string("SELECT * FROM ") + table + " ORDER BY rowid");
      if (!stmt) return stmt.error();
      out += std::string("[") + table + "]\n";
      for (;;) {
        auto row = stmt->step();
        if (!row || !*row) break;
        for (int i = 0; i < stmt->column_count(); ++i) {
          if (stmt->is_null(i)) {
            out += "NULL|";
          } else if (auto t = stmt->text(i)) {
            out += *t + "|";
          } else if (auto n = stmt->integer(i)) {
            out += std::to_string(*n) + "|";
          } else if (auto d = stmt->real(i)) {
            out += std::to_string(*d) + "|";
          }
        }
        out += "\n";
      }
    }
    return out;
  }
  // Every entry under the folder with the bytes of its files.
  static std::map<std::string, std::string> listing(const fs::path& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    if (!fs::exists(root, ec)) return out;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      const auto rel = fs::relative(it->path(), root).string();
      if (it->path().filename().string().starts_with("marlix.db")) continue;  // compared through dump()
      out[rel] = it->is_regular_file() ? read_text_file(it->path()) : "<dir>";
    }
    return out;
  }
  std::map<std::string, std::string> everything() { return listing(dir().path()); }

  // A task made from batch result `item` of run `run`, replacing `target`.
  void plant_rework_task(const std::string& id, const std::string& run, const std::string& item,
                         const fs::path& target) {
    exec(
        "INSERT INTO single_frame_tasks (id, source_type, status, source_batch_run_id, source_batch_item_id, "
        "output_target_path, prompt) VALUES ('" +
        id + "', 'batch_result_rework', 'completed', '" + run + "', '" + item + "', '" + target.string() + "', 'p')");
  }
  void plant_candidate(const std::string& id, const std::string& task, const fs::path& path,
                       const std::string& status = "generated", const std::string& created_at = "2024-01-01 00:00:00") {
    exec("INSERT INTO single_frame_candidates (id, task_id, path, status, created_at) VALUES ('" + id + "', '" + task +
         "', '" + path.string() + "', '" + status + "', '" + created_at + "')");
  }
  void plant_item(const std::string& run, const std::string& item, const fs::path& output) {
    add_item(run, item, 0, "completed");
    exec("UPDATE batch_items SET output_path = '" + output.string() + "', current_result_path = '" + output.string() +
         "' WHERE id = '" + item + "'");
  }

 private:
  commands::Dispatcher dispatcher_{commands::command_table()};
};

}  // namespace marlix::testing
