// Single-frame runs against the simulator: both routes end to end, billing texts and refund decisions, the
// running cost, eight runs of one task at once, forced stops and bad input.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "http_client.hpp"
#include "run_control/start_gate.hpp"
#include "single_frame_run_fixture.hpp"

namespace marlix::testing {
namespace {

using json::Value;

TEST_F(SingleFrameRunTest, BothRoutesEndToEndWithMainImageMaskAndReference) {
  const fs::path main = write_image("main.png", 32, 24);
  const fs::path mask = write_image("mask.png", 32, 24);
  const fs::path ref = write_image("ref.png", 8, 8);
  for (const char* backend : {"xais", "ai521_async"}) {
    SCOPED_TRACE(backend);
    sim_->clear_log();
    const bool direct = std::string(backend) == "ai521_async";
    const Value in = input(Value{{"backend", backend},
                                 {"sourceImagePath", main.string()},
                                 {"maskPath", mask.string()},
                                 {"references", Value::array({ref.string()})},
                                 {"candidateId", std::string(" c-") + backend + " "}});
    auto task = run(in);
    ASSERT_EQ(task.status, "completed") << task.error_message.value_or("");
    ASSERT_EQ(task.candidates.size(), 1u);
    const auto& cand = task.candidates[0];
    EXPECT_EQ(cand.id, std::string("c-") + backend);
    EXPECT_TRUE(cand.params.has_value());
    EXPECT_EQ(cand.params->backend, backend);
    EXPECT_TRUE(fs::is_regular_file(cand.path));
    EXPECT_EQ(task.current_image_path, cand.path);
    // Only the candidate lies in the staging folder: the run's own folder is gone.
    const auto names = names_in(staging_of(task.id));
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].starts_with("candidate-")) << names[0];
    EXPECT_EQ(task.upload_cache_version, 2);
    EXPECT_EQ(task.reference_uploads.size(), 1u);
    EXPECT_EQ(scalar("SELECT count(*) FROM single_frame_candidates WHERE task_id = '" + task.id + "'"), "1");
    EXPECT_EQ(count("generate.billing"), direct ? 1u : 0u);
    if (direct) {
      EXPECT_EQ(cand.cloud_task_id.value_or(""), sim_->log({{"route", "generate.billing"}})[0]["json"].is_object()
                                                     ? cand.cloud_task_id.value_or("")
                                                     : "");
      EXPECT_EQ(cand.credits_cost, 2.0);
      const auto billing = sim_->log({{"route", "generate.billing"}})[0];
      EXPECT_EQ(log_header(billing, "authorization").value_or(""), std::string("Bearer ") + kDemoToken);
      EXPECT_EQ(billing["json"]["quality"], Value());
      EXPECT_EQ(billing["json"]["prompt"], "a cat");
      // Its own connection: no earlier exchange of the run shares it.
      for (const auto& e : sim_->log()) {
        if (e["seq"].get<long>() < billing["seq"].get<long>() && e["role"] == "server") {
          EXPECT_NE(e["connection"], billing["connection"]);
        }
      }
    } else {
      EXPECT_TRUE(cand.cloud_task_id.has_value());
    }
    EXPECT_EQ(tc.core.run_control.in_flight_thousandths(), 0);
  }
  // Step log and lifecycle order of the last run.
  const auto s = steps();
  const auto at = [&](const std::string& step) { return std::find(s.begin(), s.end(), step) - s.begin(); };
  EXPECT_LT(at("ipc_start/start"), at("task_loaded/success"));
  EXPECT_LT(at("task_loaded/success"), at("validate_prompt/success"));
  EXPECT_LT(at("main_image_inspect/success"), at("reference_upload/start"));
  EXPECT_LT(at("references_ready/success"), at("request_start_throttle/start"));
  EXPECT_LT(at("request_start_throttle/start"), at("backend_start/start"));
  EXPECT_LT(at("backend_start/start"), at("task_completed/success"));
  EXPECT_EQ(events_of("task_started").size(), 2u);
  EXPECT_EQ(events_of("task_completed").size(), 2u);
}

TEST_F(SingleFrameRunTest, TraceIdsAndTheStepsOfANewTask) {
  struct Case {
    Value trace;         // the input's traceId (null: absent)
    std::string expect;  // the trace id of every step; empty: a generated one
  } cases[] = {
      {Value(), ""},
      {"   ", ""},
      {" abc ", " abc "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trace.dump());
    const std::size_t earlier = events_of("task_log").size();
    auto task = run(input(Value{{"traceId", c.trace}}));
    ASSERT_EQ(task.status, "completed") << task.error_message.value_or("");
    EXPECT_TRUE(task.id.starts_with("single-task-")) << task.id;
    auto logged = events_of("task_log");
    logged.erase(logged.begin(), logged.begin() + static_cast<std::ptrdiff_t>(earlier));
    ASSERT_GE(logged.size(), 3u);
    EXPECT_EQ(logged[0]["step"], "ipc_start");
    EXPECT_EQ(logged[0]["taskId"], "pending");
    const std::string trace = logged[0]["traceId"];
    if (c.expect.empty()) {
      EXPECT_TRUE(trace.starts_with("single-trace-")) << trace;
    } else {
      EXPECT_EQ(trace, c.expect);
    }
    for (std::size_t i = 1; i < logged.size(); ++i) {
      EXPECT_EQ(logged[i]["traceId"], trace);
      EXPECT_EQ(logged[i]["taskId"], task.id);
    }
  }
}

TEST_F(SingleFrameRunTest, AFifoNamedAsAnImageIsNeitherReadNorWaitedFor) {
  // Opening a FIFO for reading waits for a writer that never comes: the run would hang at its first image.
  const fs::path fifo = tc.dir.path() / "image.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto task = run(input(Value{
      {"sourceImagePath", fifo.string()}, {"maskPath", fifo.string()}, {"references", Value::array({fifo.string()})}}));
  ASSERT_EQ(task.status, "completed") << task.error_message.value_or("");
  const auto s = steps();
  EXPECT_EQ(std::count(s.begin(), s.end(), "main_image_inspect/start"), 0);
  EXPECT_EQ(std::count(s.begin(), s.end(), "mask_missing/warning"), 1);
  EXPECT_EQ(std::count(s.begin(), s.end(), "reference_missing/warning"), 1);
  // Run as text to image, with no reference handed on.
  const auto submitted = sim_->log({{"route", "generate.sync"}});
  ASSERT_EQ(submitted.size(), 1u);
  EXPECT_EQ(count("media.upload") + count("toapis.upload"), 0u);
}

TEST_F(SingleFrameRunTest, ASecondRunReusesOnlyTrustedUploads) {
  const fs::path main = write_image("main.png", 32, 24);
  const fs::path ref = write_image("ref.png", 8, 8);
  const Value in = input(Value{
      {"backend", "ai521_async"}, {"sourceImagePath", main.string()}, {"references", Value::array({ref.string()})}});
  auto first = run(in);
  ASSERT_EQ(first.status, "completed") << first.error_message.value_or("");
  const auto uploads_first = count("toapis.upload");
  EXPECT_GE(uploads_first, 2u);  // the reference here, the main image by the gateway
  EXPECT_EQ(first.input_image_upload_width, 32);
  // The page sends the task as stored, its remembered main-image address included.
  ASSERT_TRUE(first.input_image_url.has_value());
  Value again = in;
  again["id"] = first.id;
  again["inputImageUrl"] = *first.input_image_url;
  auto second = run(again);
  ASSERT_EQ(second.status, "completed") << second.error_message.value_or("");
  EXPECT_EQ(count("toapis.upload"), uploads_first);  // both trusted: nothing uploaded again
  // The main image replaced by one of another size: the remembered address is dropped and uploaded anew.
  write_text_file(main, flat_png(40, 20, 3));
  auto third = run(again);
  ASSERT_EQ(third.status, "completed") << third.error_message.value_or("");
  EXPECT_GT(count("toapis.upload"), uploads_first);
  EXPECT_EQ(third.input_image_upload_width, 40);
}

TEST_F(SingleFrameRunTest, AFailedGenerationKeepsTheUploadsTheGatewayMade) {
  const fs::path main = write_image("main.png", 32, 24);
  sim_->script(Value{{"route", "ai521.submit"}, {"status", 500}, {"text", "down"}});
  auto failed = run(input(Value{{"backend", "ai521_async"}, {"sourceImagePath", main.string()}}));
  ASSERT_EQ(failed.status, "failed");
  // The main image went up before the submission failed: the next run may reuse it.
  ASSERT_TRUE(failed.input_image_url.has_value());
  EXPECT_EQ(failed.input_image_upload_width, 32);
  EXPECT_EQ(failed.input_image_upload_height, 24);
  EXPECT_EQ(failed.upload_cache_version, 2);
  EXPECT_EQ(count("generate.refund"), 1u);
  const auto uploaded = count("toapis.upload");
  Value again = input(Value{{"id", failed.id},
                            {"backend", "ai521_async"},
                            {"sourceImagePath", main.string()},
                            {"inputImageUrl", *failed.input_image_url}});
  auto second = run(again);
  EXPECT_EQ(second.status, "completed") << second.error_message.value_or("");
  EXPECT_EQ(count("toapis.upload"), uploaded);
}

TEST_F(SingleFrameRunTest, AnEarlyFailureStoresOnlyValidUploadSizes) {
  struct Case {
    std::int64_t width, height;
    std::optional<std::int64_t> kept_width, kept_height;
  } cases[] = {
      {0, 512, std::nullopt, std::nullopt},
      {1024, 1024, 1024, 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    auto created = run(input(Value{{"prompt", ""}, {"inputImageUrl", "http://example.invalid/a.png"}}));
    ASSERT_EQ(created.status, "failed");
    {
      auto conn = db::open_database(tc.core.db);
      ASSERT_TRUE(conn);
      auto stmt = db::Statement::prepare(
          *conn,
          "UPDATE single_frame_tasks SET input_image_upload_width = ?1, input_image_upload_height = ?2, "
          "upload_cache_version = 2 WHERE id = ?3");
      ASSERT_TRUE(stmt);
      ASSERT_TRUE(stmt->bind_all(c.width, c.height, created.id));
      ASSERT_TRUE(stmt->run());
    }
    // Fails at the prompt check, before anything is uploaded: the failure stores the sizes as loaded.
    auto again =
        run(input(Value{{"id", created.id}, {"prompt", ""}, {"inputImageUrl", "http://example.invalid/a.png"}}));
    ASSERT_EQ(again.status, "failed");
    EXPECT_EQ(again.error_message.value_or(""), "请先填写 Prompt 或选择官方特调");
    EXPECT_EQ(again.input_image_upload_width, c.kept_width);
    EXPECT_EQ(again.input_image_upload_height, c.kept_height);
  }
}

TEST_F(SingleFrameRunTest, EveryBillingTextAndItsRefund) {
  struct Case {
    const char* name;
    Value changes;
    Value scenario;    // null: none
    std::string text;  // the whole text, its start when it ends in "…", its end when it begins with "…"
    int refunds;
    std::size_t billings = 1;  // billing requests sent
  } cases[] = {
      {"no token", Value{{"token", "  "}}, Value(), "请先登录账号后再开始单帧生成", 0, 0},
      {"preset the backend cannot run",
       Value{{"backend", "xais_async"}, {"officialSpecialId", "marlix_apparel_refine_pro"}}, Value(),
       "… 当前暂不可用，请切换到支持该方案的生成后端后重试。", 0, 0},
      {"no reply", Value{{"cloudServer", "http://127.0.0.1:" + std::to_string(sim_->closed_port()) + "//"}}, Value(),
       "无法连接计费网关: …", 0, 0},
      {"http 500 long", Value::object(),
       Value{{"route", "generate.billing"}, {"status", 500}, {"text", std::string(800, 'x')}},
       "计费任务创建失败 (HTTP 500): " + std::string(800, 'x'), 0},
      {"http 500", Value::object(), Value{{"route", "generate.billing"}, {"status", 500}, {"text", "upstream down"}},
       "计费任务创建失败 (HTTP 500): upstream down", 0},
      {"http 402 empty", Value::object(), Value{{"route", "generate.billing"}, {"status", 402}, {"text", ""}},
       "计费任务创建失败 (HTTP 402): ", 0},
      {"numeric id", Value::object(),
       Value{{"route", "generate.billing"}, {"json", {{"task_id", 5}, {"credits_cost", 2}}}}, "计费网关响应格式异常: …",
       0},
      {"blank id", Value::object(),
       Value{{"route", "generate.billing"}, {"json", {{"task_id", "  "}, {"credits_cost", 2}}}},
       "计费网关未返回任务 ID，已停止生成", 0},
      {"no cost", Value::object(), Value{{"route", "generate.billing"}, {"json", {{"task_id", " t-7 "}}}},
       "计费网关未返回扣费金额，已停止生成以避免免费出图", 1},
      {"zero cost", Value::object(),
       Value{{"route", "generate.billing"}, {"json", {{"task_id", "t-8"}, {"credits_cost", 0}}}},
       "计费网关返回无效扣费金额 0，已停止生成以避免免费出图", 1},
      {"negative cost", Value::object(),
       Value{{"route", "generate.billing"}, {"json", {{"task_id", "t-9"}, {"credits_cost", -2.5}}}},
       "计费网关返回无效扣费金额 -2.5，已停止生成以避免免费出图", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->reset();
    sim_->config(Value{{"generation_ms", 0}, {"async_task_ms", 0}});
    if (!c.scenario.is_null()) sim_->script(c.scenario);
    Value changes = c.changes;
    if (!changes.contains("backend")) changes["backend"] = "ai521_async";
    auto task = run(input(changes));
    EXPECT_EQ(task.status, "failed");
    const std::string err = task.error_message.value_or("");
    if (c.text.ends_with("…")) {
      EXPECT_TRUE(err.starts_with(c.text.substr(0, c.text.size() - 3))) << err;
    } else if (c.text.starts_with("…")) {
      EXPECT_TRUE(err.ends_with(c.text.substr(3))) << err;
    } else {
      EXPECT_EQ(err, c.text);
    }
    EXPECT_EQ(count("generate.billing"), c.billings);
    const auto refunds = sim_->log({{"route", "generate.refund"}});
    ASSERT_EQ(refunds.size(), static_cast<std::size_t>(c.refunds));
    if (c.refunds) {
      EXPECT_EQ(refunds[0]["json"]["task_id"].get<std::string>().find(' '), std::string::npos);
    }
    EXPECT_EQ(count("ai521.submit"), 0u);
    EXPECT_TRUE(task.candidates.empty());
    EXPECT_EQ(tc.core.run_control.in_flight_thousandths(), 0);
    EXPECT_EQ(tc.core.run_control.in_flight_task_count(), 0);
  }
  // The long failed reply stands whole in the text above and is cut to 500 characters in the log.
  const auto failed = diagnostics.named("single_frame_billing_failed");
  EXPECT_TRUE(std::any_of(failed.begin(), failed.end(),
                          [](const auto& e) { return e.details["body"] == std::string(500, 'x'); }));
}

TEST_F(SingleFrameRunTest, RunningCostDuringTheGenerationAndARefundAfterAFailure) {
  // The submission is held while the test reads the running cost; then it fails.
  sim_->script(Value{{"route", "generate.billing"}, {"json", {{"task_id", " t-5 "}, {"credits_cost", 1.5}}}});
  sim_->script(Value{{"route", "ai521.submit"}, {"delay_ms", 400}, {"status", 500}, {"text", "down"}});
  sim_->script(Value{{"route", "generate.refund"}, {"status", 500}, {"text", "refund down"}});
  // The address as a user may paste it: spaces around, slashes after.
  auto running = start(input(Value{{"backend", "ai521_async"}, {"cloudServer", "  " + sim_->url() + "/// "}}));
  sim_->wait_for({{"route", "ai521.submit"}}, 1);
  EXPECT_EQ(tc.core.run_control.in_flight_credits(), 1.5);
  EXPECT_EQ(tc.core.run_control.in_flight_task_count(), 1);
  auto task = running.get();
  ASSERT_TRUE(task);
  EXPECT_EQ(task->status, "failed");
  const auto refunds = sim_->wait_for({{"route", "generate.refund"}}, 1);
  ASSERT_EQ(refunds.size(), 1u);
  EXPECT_EQ(refunds[0]["json"]["task_id"], "t-5");
  EXPECT_EQ(tc.core.run_control.in_flight_thousandths(), 0);
  EXPECT_EQ(tc.core.run_control.in_flight_task_count(), 0);
  // A refused refund is only logged; the run keeps its own failure text.
  const auto finished = diagnostics.named("single_frame_refund_finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].level, "warning");
  EXPECT_EQ(finished[0].details["body"], "refund down");
  EXPECT_EQ(task->error_message.value_or("").find("refund"), std::string::npos);

  // The server route bills itself: a failure there asks for no refund request.
  sim_->clear_log();
  sim_->script(Value{{"route", "generate.sync"}, {"status", 500}, {"json", {{"detail", "boom"}}}});
  auto server = run(input());
  EXPECT_EQ(server.status, "failed");
  EXPECT_EQ(count("generate.refund"), 0u);
  EXPECT_EQ(diagnostics.named("single_frame_refund_skipped").size(), 1u);
}

// A sink that throws once at the generation's start: the step fails the run, its cost goes and its bill is refunded.
class ThrowingAtBackendStart final : public DiagnosticsSink {
 public:
  explicit ThrowingAtBackendStart(DiagnosticsSink& inner) : inner_(inner) {}
  void record_event(std::string_view level, std::string_view event, std::string_view message,
                    json::Value details) override {
    if (event == "single_frame_step" && details["step"] == "backend_start" && !thrown_.exchange(true)) {
      throw std::runtime_error("disk on fire");
    }
    inner_.record_event(level, event, message, std::move(details));
  }

 private:
  DiagnosticsSink& inner_;
  std::atomic<bool> thrown_{false};
};

TEST_F(SingleFrameRunTest, AStepThatThrowsReleasesTheCostAndRefunds) {
  ThrowingAtBackendStart sink(diagnostics);
  auto decoded =
      json::read_whole<single_frame::SingleFrameTaskInput>(json::write(input(Value{{"backend", "ai521_async"}})));
  ASSERT_TRUE(decoded);
  auto task = run_awaitable(tc.runtime, single_frame::run_single_frame_task(tc.core, sink, *decoded));
  ASSERT_TRUE(task) << task.error();
  EXPECT_EQ(task->status, "failed");
  EXPECT_EQ(task->error_message.value_or(""), "单帧生成异常: disk on fire");
  EXPECT_EQ(count("generate.refund"), 1u);
  EXPECT_EQ(tc.core.run_control.in_flight_thousandths(), 0);
  EXPECT_EQ(tc.core.run_control.in_flight_task_count(), 0);
  EXPECT_TRUE(names_in(staging_of(task->id)).empty());
}

TEST_F(SingleFrameRunTest, EightRunsOfOneTaskAtOnce) {
  auto created = run(input(Value{{"prompt", ""}}));  // fails at once, but the task exists
  ASSERT_EQ(created.status, "failed");
  sim_->clear_log();
  // A request of the test's own, answered before any run starts, marks their start on the server's clock: a run's
  // request can leave later than its turn at the gate, so only bounds from that start hold on a loaded machine.
  ASSERT_NE(http_request("GET", sim_->url() + "/before-the-runs").status, 0);
  const double before_runs = sim_->log({{"path", "/before-the-runs"}}).at(0)["arrived_ms"].get<double>();
  std::vector<std::future<Result<single_frame::SingleFrameTaskDto>>> runs;
  for (int i = 0; i < 8; ++i) {
    runs.push_back(start(input(Value{{"id", created.id}, {"candidateId", "c" + std::to_string(i)}})));
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    auto t = runs[i].get();
    ASSERT_TRUE(t) << t.error();
    // The reply is the shared row as it stood after this run's completion: a run that started later may already
    // have saved it as "generating" again. This run's own candidate is in it either way.
    EXPECT_NE(t->status, "failed") << t->error_message.value_or("");
    const std::string own = "c" + std::to_string(i);
    EXPECT_TRUE(std::any_of(t->candidates.begin(), t->candidates.end(), [&](const auto& c) { return c.id == own; }))
        << own;
  }
  const auto names = names_in(staging_of(created.id));
  ASSERT_EQ(names.size(), 8u);
  std::set<std::string> contents;
  auto c = db::open_database(tc.core.db);
  ASSERT_TRUE(c);
  auto final_task = single_frame::load_single_frame_task(*c, created.id);
  ASSERT_TRUE(final_task && *final_task);
  EXPECT_EQ((*final_task)->status, "completed");  // every run's last write is its completion
  ASSERT_EQ((*final_task)->candidates.size(), 8u);
  for (const auto& cand : (*final_task)->candidates) {
    EXPECT_TRUE(cand.path.find("candidate-") != std::string::npos);
    const std::string bytes = read_text_file(cand.path);
    contents.insert(bytes);
    // Each file holds its own generation: the server's task id is stamped into the image.
    ASSERT_TRUE(cand.cloud_task_id.has_value());
    EXPECT_NE(bytes.find(*cand.cloud_task_id), std::string::npos) << cand.path;
  }
  EXPECT_EQ(contents.size(), 8u);
  auto submissions = sim_->log({{"route", "generate.sync"}});
  ASSERT_EQ(submissions.size(), 8u);
  std::vector<double> arrived;
  for (const auto& e : submissions) arrived.push_back(e["arrived_ms"].get<double>());
  std::sort(arrived.begin(), arrived.end());
  for (std::size_t i = 1; i < arrived.size(); ++i) {
    // The k-th run passes the start gate at least k × 500 ms after the first, which passes after the marker.
    EXPECT_GE(arrived[i] - before_runs, 500.0 * static_cast<double>(i)) << i;
  }
}

TEST_F(SingleFrameRunTest, AForcedStopEndsTheRunAtEachWait) {
  const fs::path ref = write_image("ref.png", 8, 8);
  struct Case {
    const char* name;
    Value changes;
    Value scenario;
    const char* route;
  } cases[] = {
      {"reference upload", Value{{"references", Value::array({ref.string()})}},
       Value{{"route", "toapis.upload"}, {"fault", "hang_no_answer"}}, "toapis.upload"},
      {"server generation", Value::object(), Value{{"route", "generate.sync"}, {"fault", "hang_no_answer"}},
       "generate.sync"},
      {"direct generation", Value{{"backend", "ai521_async"}},
       Value{{"route", "ai521.submit"}, {"fault", "hang_no_answer"}}, "ai521.submit"},
      {"pipeline step", Value{{"backend", "ai521_async"}, {"officialSpecialId", "marlix_apparel_refine_pro"}},
       Value{{"route", "ai521.submit"}, {"fault", "hang_no_answer"}}, "ai521.submit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->reset();
    sim_->config(Value{{"generation_ms", 0}, {"async_task_ms", 0}});
    sim_->script(c.scenario);
    auto running = start(input(c.changes));
    sim_->wait_for({{"route", c.route}}, 1);
    const auto stop_at = std::chrono::steady_clock::now();
    tc.core.run_control.request_force_stop();
    auto task = running.get();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - stop_at).count();
    std::printf("[ %s ] answered %.0f ms after the forced stop\n", c.name, ms);
    ASSERT_TRUE(task) << task.error();
    EXPECT_EQ(task->status, "failed");
    EXPECT_EQ(task->error_message.value_or(""), "任务被强制中止");
    EXPECT_TRUE(task->candidates.empty());
    EXPECT_TRUE(names_in(staging_of(task->id)).empty());
    EXPECT_EQ(count("generate.refund"), 0u);
    EXPECT_EQ(tc.core.run_control.in_flight_thousandths(), 0);
    const auto held = sim_->wait_for({{"route", c.route}, {"done", "1"}});
    EXPECT_TRUE(held.back()["client_aborted"].get<bool>());
  }
  // A forced stop requested before a run began does not end it, nor does the batch's plain stop.
  sim_->reset();
  sim_->config(Value{{"generation_ms", 0}});
  tc.core.run_control.request_stop();
  auto after = run(input());
  EXPECT_EQ(after.status, "completed") << after.error_message.value_or("");
}

// Requests a forced stop the moment the run reaches a given diagnostics line (a step, or an event of its own).
class ForcedStopAt final : public DiagnosticsSink {
 public:
  ForcedStopAt(DiagnosticsSink& inner, RunControl& control, std::string name)
      : inner_(inner), control_(control), name_(std::move(name)) {}
  void record_event(std::string_view level, std::string_view event, std::string_view message,
                    json::Value details) override {
    const bool at = event == name_ || (event == "single_frame_step" && details["step"] == name_);
    inner_.record_event(level, event, message, std::move(details));
    if (at && !fired_.exchange(true)) control_.request_force_stop();
  }

 private:
  DiagnosticsSink& inner_;
  RunControl& control_;
  std::string name_;
  std::atomic<bool> fired_{false};
};

TEST_F(SingleFrameRunTest, AForcedStopDuringTheBillingOrTheSpacing) {
  struct Case {
    const char* name;
    const char* at;        // the line at which the stop is requested
    bool hold_gate;        // another start holds the gate for an hour: only the stop ends the wait
    std::size_t billings;  // billing requests, each answered whole: a billing is never cut short
  } cases[] = {
      {"billing", "single_frame_billing_start", false, 1},
      {"start spacing", "request_start_throttle", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->reset();
    sim_->config(Value{{"generation_ms", 0}, {"async_task_ms", 0}});
    if (c.hold_gate) {
      ASSERT_FALSE(tc.core.start_gate.try_take(StartGate::Clock::now() + std::chrono::hours(1)).has_value());
    }
    ForcedStopAt sink(diagnostics, tc.core.run_control, c.at);
    auto decoded =
        json::read_whole<single_frame::SingleFrameTaskInput>(json::write(input(Value{{"backend", "ai521_async"}})));
    ASSERT_TRUE(decoded);
    auto task = run_awaitable(tc.runtime, single_frame::run_single_frame_task(tc.core, sink, *decoded));
    ASSERT_TRUE(task) << task.error();
    EXPECT_EQ(task->status, "failed");
    EXPECT_EQ(task->error_message.value_or(""), "任务被强制中止");
    const auto billings = sim_->log({{"route", "generate.billing"}});
    ASSERT_EQ(billings.size(), c.billings);
    for (const auto& b : billings) EXPECT_FALSE(b["client_aborted"].get<bool>());
    // The charge is abandoned with the run, as the forced-stop warning tells the user: no refund, no generation.
    EXPECT_EQ(count("generate.refund"), 0u);
    EXPECT_EQ(count("ai521.submit"), 0u);
    EXPECT_TRUE(task->candidates.empty());
    EXPECT_TRUE(names_in(staging_of(task->id)).empty());
    EXPECT_EQ(tc.core.run_control.in_flight_thousandths(), 0);
    EXPECT_EQ(tc.core.run_control.in_flight_task_count(), 0);
  }
}

TEST_F(SingleFrameRunTest, AStalledBillingEndsAtItsTimeOut) {
  tc.core.settings.direct_timings.billing_timeout = std::chrono::milliseconds(300);
  sim_->script(Value{{"route", "generate.billing"}, {"fault", "hang_no_answer"}});
  auto task = run(input(Value{{"backend", "ai521_async"}}));
  EXPECT_EQ(task.status, "failed");
  EXPECT_TRUE(task.error_message.value_or("").starts_with("无法连接计费网关: ")) << task.error_message.value_or("");
  EXPECT_EQ(count("generate.refund"), 0u);
  EXPECT_EQ(tc.core.run_control.in_flight_thousandths(), 0);
}

TEST_F(SingleFrameRunTest, AnUnsafeTaskIdCreatesNoFolder) {
  for (const char* id : {"../escape", "a/b", ".."}) {
    SCOPED_TRACE(id);
    auto task = run(input(Value{{"id", id}}));
    EXPECT_EQ(task.status, "failed");
    EXPECT_EQ(task.error_message.value_or(""), "创建单帧暂存目录失败: Invalid argument (os error 22)");
  }
  EXPECT_FALSE(fs::exists(tc.dir.path() / "data" / "single_frame"));
  EXPECT_FALSE(fs::exists(tc.dir.path() / "data" / "escape"));
  EXPECT_EQ(count("generate.sync"), 0u);
}

}  // namespace
}  // namespace marlix::testing
