/*
 * Gives run tests a full path through the code under test: a JSON input is built from defaults,
 * decoded, run as a coroutine on the core's runtime, and then judged by the returned task, the
 * database rows, the page events, the staging folder and the simulator's request log. The
 * simulator is shared by the tests of a suite and reset before each one, while the core, its
 * database and the recorded diagnostics belong to a single test. Page events pile up over all runs
 * of a test, so one that runs twice must allow for the earlier ones.
 */
#pragma once
// A core with a fresh database whose server address, image hosts and outside services are the simulator's, and
// single-frame runs started on it: awaited to their end, or started and watched while they work.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "backends_fixture.hpp"
#include "db/connection.hpp"
#include "db/schema.hpp"
#include "image_fixtures.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "single_frame_run/run.hpp"

namespace marlix::testing {

class SingleFrameRunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sim_ = new Sim(); }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(db::init_database(tc.core.db, tc.core.settings.dirs));
    sim_->reset();
    // Generation answers without delay; a test that resets the simulator midway sets this again.
    sim_->config(json::Value{{"generation_ms", 0}, {"async_task_ms", 0}});
    tc.core.settings.direct_route = direct_settings_of(sim_->settings());
    tc.core.settings.direct_timings = short_timings();
  }

  // A task input of a logged-in user; `changes` are set over it (null removes a key).
  json::Value input(const json::Value& changes = json::Value::object()) const {
    json::Value in{{"prompt", "a cat"},    {"backend", "xais"},          {"model", "gpt-image-2"},
                   {"aspectRatio", "1:1"}, {"cloudServer", sim_->url()}, {"token", kDemoToken}};
    // An empty string is kept as a value, so {"prompt", ""} reaches the prompt check, while null
    // leaves the key out of the input altogether.
    for (const auto& [k, v] : changes.items()) {
      if (v.is_null()) {
        in.erase(k);
      } else {
        in[k] = v;
      }
    }
    return in;
  }
  std::future<Result<single_frame::SingleFrameTaskDto>> start(const json::Value& in) {
    auto decoded = json::read_whole<single_frame::SingleFrameTaskInput>(json::write(in));
    EXPECT_TRUE(decoded) << decoded.error();
    // A strand per run keeps that run's steps from overlapping, yet lets several started runs work
    // in parallel.
    auto strand = boost::asio::make_strand(tc.runtime.executor());
    return boost::asio::co_spawn(strand, single_frame::run_single_frame_task(tc.core, diagnostics, *decoded),
                                 boost::asio::use_future);
  }
  single_frame::SingleFrameTaskDto run(const json::Value& in) {
    // A run whose task ends as "failed" still yields a value here; only an error in place of a
    // task fails the test.
    auto r = start(in).get();
    EXPECT_TRUE(r) << r.error();
    return r ? *r : single_frame::SingleFrameTaskDto{};
  }

  fs::path write_image(const std::string& name, int w, int h) {
    const fs::path p = tc.dir.path() / name;
    write_text_file(p, flat_png(w, h, 3));
    return p;
  }
  fs::path staging_of(const std::string& task_id) const {
    return tc.dir.path() / "data" / "single_frame" / task_id / "candidates";
  }
  static std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code, a folder that does not exist lists as empty instead of throwing.
    for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The page events of one type, in order.
  std::vector<json::Value> events_of(std::string_view type) const {
    std::vector<json::Value> out;
    for (const auto& [name, payload] : tc.host.events()) {
      if (name != "single-frame-event") continue;
      auto v = json::Value::parse(payload);
      if (v["type"] == type) out.push_back(v);
    }
    return out;
  }
  std::vector<std::string> steps() const {
    std::vector<std::string> out;
    for (const auto& e : events_of("task_log"))
      out.push_back(e["step"].get<std::string>() + "/" + e["stepStatus"].get<std::string>());
    return out;
  }
  std::size_t count(const std::string& route) { return sim_->log({{"route", route}}).size(); }
  std::string scalar(const std::string& sql) {
    auto c = db::open_database(tc.core.db);
    // Errors come back as the text, so a failed comparison shows them.
    if (!c) return c.error();
    auto stmt = db::Statement::prepare(*c, sql);
    if (!stmt) return stmt.error();
    auto row = stmt->step();
    if (!row || !*row) return "<none>";
    if (stmt->is_null(0)) return "NULL";
    if (auto t = stmt->text(0)) return *t;
    if (auto i = stmt->integer(0)) return std::to_string(*i);
    if (auto d = stmt->real(0)) return json::format_plain_decimal(*d);
    return "?";
  }

  static inline Sim* sim_ = nullptr;
  TestCore tc;
  RecordingDiagnostics diagnostics;
};

}  // namespace marlix::testing
