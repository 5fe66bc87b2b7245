#pragma once
// A core with a fresh database for the batch processor's tests, a configuration that passes every check, scripted
// item stages, and readers for the rows and events a run leaves.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "await.hpp"
#include "batch_config.hpp"
#include "db/connection.hpp"
#include "db/schema.hpp"
#include "json/reader.hpp"
#include "processor/batch_run.hpp"
#include "processor/item_events.hpp"
#include "processor/item_stages.hpp"
#include "recording_diagnostics.hpp"
#include "temp_dir.hpp"
#include "test_core.hpp"

namespace marlix::testing {

// Outcomes by file name; an item without a script completes. A scripted item may hold until released, and may
// throw. Every call is recorded.
class ScriptedStages final : public processor::ItemStages {
 public:
  struct Script {
    std::optional<processor::ItemOutcome> outcome;  // none: completed with a saved path
    bool hold = false;                              // until release(name)
    bool throws = false;
    double reserve_credits = 0;  // billed before anything else happens
  };

  void script(const std::string& name, Script s) {
    std::lock_guard lock(mutex_);
    scripts_[name] = std::move(s);
  }
  void release(const std::string& name) {
    std::lock_guard lock(mutex_);
    released_[name] = true;
  }
  // Blocks the test until `name` entered its attempts (5 s at most).
  bool wait_entered(const std::string& name) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return entered_.count(name) > 0; });
  }
  std::vector<std::string> entered_order() const {
    std::lock_guard lock(mutex_);
    return order_;
  }
  int max_parallel() const { return max_parallel_.load(); }

  boost::asio::awaitable<processor::ItemOutcome> run_item_attempts(processor::ItemContext& ctx,
                                                                   const processor::ItemSubject& item) override {
    Script s;
    {
      std::lock_guard lock(mutex_);
      if (auto it = scripts_.find(item.file_name); it != scripts_.end()) s = it->second;
      entered_.insert(item.file_name);
      order_.push_back(item.file_name);
      const int now = ++parallel_;
      if (now > max_parallel_) max_parallel_ = now;
    }
    cv_.notify_all();
    if (s.reserve_credits > 0) bill(ctx, s.reserve_credits);
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (s.hold && !is_released(item.file_name)) {
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    --parallel_;
    if (s.throws) throw std::runtime_error("scripted fault in " + item.file_name);
    if (s.outcome) co_return *s.outcome;
    processor::ItemCompleted done;
    done.message = "已保存: out/" + item.file_name;
    done.saved_output_path = ctx.item_template.output_dir / item.file_name;
    done.retry_count = item.retry_count;
    co_return done;
  }

  // The plain completion: the "item_completed" report with the saved path.
  boost::asio::awaitable<void> complete_batch_item(processor::ItemContext& ctx, const processor::ItemSubject& item,
                                                   const processor::ItemCompleted& done) override {
    return processor::plain_item_stages().complete_batch_item(ctx, item, done);
  }

 private:
  // Out of the coroutine: g++ 12 reads the charge's move inside the coroutine's frame as a mismatched delete.
  [[gnu::noinline]] static void bill(processor::ItemContext& ctx, double credits) {
    ctx.charge = generation_run::BilledTask(ctx.core.runtime, std::nullopt, credits,
                                            ctx.core.run_control.reserve_cost(credits), {}, {});
  }

  bool is_released(const std::string& name) {
    std::lock_guard lock(mutex_);
    return released_[name];
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, Script> scripts_;
  std::map<std::string, bool> released_;
  std::set<std::string> entered_;
  std::vector<std::string> order_;
  std::atomic<int> parallel_{0};
  std::atomic<int> max_parallel_{0};
};

class ProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db::init_database(t.core.db, t.core.settings.dirs));
    in = t.dir.path() / "in";
    out = t.dir.path() / "out";
    std::filesystem::create_directories(in);
  }

  Core& core() { return t.core; }

  void image(const std::string& name, const std::filesystem::path& folder = {}) {
    const auto dir = folder.empty() ? in : folder;
    std::filesystem::create_directories(dir);
    std::ofstream(dir / name) << "not decoded here";
  }

  // Every required key, as the page sends them.
  json::Value config() const {
    return batch_run_config(in.string(), out.string(), "http://127.0.0.1:9", "tok-secret-1234");
  }
  static processor::ProcessConfig read(const json::Value& v) {
    auto r = json::read_from_value<processor::ProcessConfig>(v);
    if (!r) throw std::runtime_error(r.error());
    return *r;
  }

  Result<json::Value> run(const json::Value& cfg) { return run(cfg, stages); }
  Result<json::Value> run(const json::Value& cfg, processor::ItemStages& s) {
    return run_awaitable(t.runtime, processor::run_batch(t.core, diagnostics, s, read(cfg)));
  }

  std::vector<json::Value> events(const std::string& name) const {
    std::vector<json::Value> out_events;
    for (const auto& [n, payload] : t.host.events()) {
      if (n == name) out_events.push_back(json::Value::parse(payload));
    }
    return out_events;
  }

  db::Connection connect() {
    auto c = db::open_database(t.core.db);
    if (!c) throw std::runtime_error(c.error());
    return std::move(*c);
  }
  // Rows of a one-column query as texts ("NULL" for null).
  std::vector<std::string> column(const std::string& sql) {
    auto c = connect();
    auto stmt = db::Statement::prepare(c, sql);
    if (!stmt) throw std::runtime_error(stmt.error());
    std::vector<std::string> rows;
    for (;;) {
      auto row = stmt->step();
      if (!row) throw std::runtime_error(row.error());
      if (!*row) break;
      if (stmt->is_null(0)) {
        rows.push_back("NULL");
      } else if (auto text = stmt->text(0)) {
        rows.push_back(*text);
      } else if (auto i = stmt->integer(0)) {
        rows.push_back(std::to_string(*i));
      }
    }
    return rows;
  }

  TestCore t;
  RecordingDiagnostics diagnostics;
  ScriptedStages stages;
  std::filesystem::path in, out;
};

}  // namespace marlix::testing
