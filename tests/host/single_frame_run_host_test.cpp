// Single-frame runs as the page makes them: `start_single_frame_task` through the browser host against the
// simulator, with the page's event socket open. A server and a direct backend, and the official preset, each with a
// main image, a mask and a reference: the reply, the stored task, the candidate file and row, the step log and the
// lifecycle events in order; then the same task again as the page sends it back, reusing every trusted upload.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "browser_host.hpp"
#include "host_session.hpp"
#include "image_fixtures.hpp"
#include "json/value.hpp"
#include "sim.hpp"

namespace marlix::testing {
namespace {

namespace fs = std::filesystem;

// The events of one run among the page's single-frame events: its step log by the run's trace id, its lifecycle by
// its task. The reply and the socket are separate connections, so the previous run's last events may still arrive
// after its reply.
std::vector<json::Value> of_run(const std::vector<json::Value>& events, const json::Value& trace_id,
                                const json::Value& task_id) {
  std::vector<json::Value> out;
  for (const auto& e : events) {
    if (e["type"] == "task_log" ? e["traceId"] == trace_id : e["taskId"] == task_id) out.push_back(e);
  }
  return out;
}

// Uploads to the image hosts, the ones the task's upload cache remembers (the server route hands the images on to
// the server's media store itself on every run).
std::size_t image_host_uploads(Sim& sim) {
  std::size_t n = 0;
  for (const char* route : {"toapis.upload", "imghost.upload", "anonhost.upload"}) {
    n += sim.log({{"route", route}}).size();
  }
  return n;
}

TEST(SingleFrameRunHost, RunsOnBothRoutesAndTheirSecondRunReusesTrustedUploads) {
  Sim sim;
  sim.config(json::Value{{"generation_ms", 0}, {"async_task_ms", 0}});
  BrowserHost host(simulator_direct_route_env(sim.settings()));
  const fs::path work = host.home() / "work";
  fs::create_directories(work);
  const fs::path main = work / "main.png";
  const fs::path mask = work / "mask.png";
  const fs::path ref = work / "ref.png";
  write_text_file(main, flat_png(32, 24, 3));
  write_text_file(mask, flat_png(32, 24, 1));
  write_text_file(ref, flat_png(8, 8, 3));
  HostEvents events(host, "single-frame-event");

  // An input the record reader refuses never starts a run: nothing is saved.
  const auto refused = host.call("start_single_frame_task", R"({"input":{"prompt":5,"backend":"xais"}})");
  EXPECT_FALSE(refused.ok);
  const auto none = host.call("get_single_frame_tasks");
  ASSERT_TRUE(none.ok) << none.error;
  EXPECT_EQ(json::Value::parse(none.value_json).size(), 0u) << none.value_json;

  struct Case {
    const char* backend;
    const char* preset;  // official preset id, or none
    bool billed;
  } cases[] = {
      {"xais", nullptr, false},
      {"ai521_async", nullptr, true},
      {"ai521_async", "marlix_apparel_refine_pro", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.backend) + (c.preset ? " + preset" : ""));
    sim.clear_log();
    events.clear();
    json::Value in{{"prompt", "a cat"},
                   {"backend", c.backend},
                   {"model", "gpt-image-2"},
                   {"aspectRatio", "1:1"},
                   {"sourceImagePath", main.string()},
                   {"maskPath", mask.string()},
                   {"references", json::Value::array({ref.string()})},
                   {"cloudServer", sim.url()},
                   {"token", kDemoToken},
                   {"traceId", std::string("trace-") + c.backend + (c.preset ? "-preset" : "")}};
    if (c.preset) in["officialSpecialId"] = c.preset;
    const auto reply = host.call("start_single_frame_task", json::Value{{"input", in}}.dump());
    ASSERT_TRUE(reply.ok) << reply.error;
    const json::Value task = json::Value::parse(reply.value_json);
    ASSERT_EQ(task["status"], "completed") << task.dump();
    ASSERT_EQ(task["candidates"].size(), 1u);
    const json::Value& candidate = task["candidates"][0];
    EXPECT_TRUE(fs::is_regular_file(candidate["path"].get<std::string>())) << candidate.dump();
    EXPECT_EQ(task["currentImagePath"], candidate["path"]);
    EXPECT_EQ(candidate["params"]["backend"], c.backend);
    EXPECT_EQ(candidate["cloudTaskId"].is_string(), true) << candidate.dump();
    EXPECT_EQ(task["uploadCacheVersion"], 2);
    EXPECT_TRUE(task["inputImageUrl"].is_string()) << task.dump();
    EXPECT_EQ(sim.log({{"route", "generate.billing"}}).size(), c.billed ? 1u : 0u);
    // Only the candidate lies in the staging folder.
    std::vector<std::string> staged;
    for (const auto& e : fs::directory_iterator(task["stagingDir"].get<std::string>())) {
      staged.push_back(e.path().filename().string());
    }
    ASSERT_EQ(staged.size(), 1u);
    EXPECT_TRUE(staged[0].starts_with("candidate-")) << staged[0];

    // The stored row is the reply.
    const auto listed = host.call("get_single_frame_tasks");
    ASSERT_TRUE(listed.ok) << listed.error;
    bool found = false;
    for (const auto& row : json::Value::parse(listed.value_json)) {
      if (row["id"] != task["id"]) continue;
      found = true;
      EXPECT_EQ(row["status"], "completed");
      EXPECT_EQ(row["currentImagePath"], candidate["path"]);
    }
    EXPECT_TRUE(found);

    // The step log and the lifecycle, in order, under the run's trace id; a run's last event is its lifecycle end.
    const auto ended = [&](const std::vector<json::Value>& all) {
      for (const auto& e : of_run(all, in["traceId"], task["id"])) {
        if (e["type"] == "task_completed") return true;
      }
      return false;
    };
    const auto seen = of_run(events.wait_until(ended), in["traceId"], task["id"]);
    std::vector<std::string> order;
    for (const auto& e : seen) {
      if (e["type"] == "task_log") {
        EXPECT_EQ(e["traceId"], in["traceId"]) << e.dump();
        order.push_back(e["step"].get<std::string>() + "/" + e["stepStatus"].get<std::string>());
      } else {
        order.push_back(e["type"].get<std::string>());
      }
    }
    const auto at = [&](const std::string& s) {
      const auto it = std::find(order.begin(), order.end(), s);
      EXPECT_NE(it, order.end()) << s;
      return it - order.begin();
    };
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.front(), "ipc_start/start");
    EXPECT_EQ(order.back(), "task_completed");
    EXPECT_LT(at("task_loaded/success"), at("task_started"));
    EXPECT_LT(at("task_started"), at("validate_prompt/success"));
    EXPECT_LT(at("validate_prompt/success"), at("main_image_inspect/start"));
    EXPECT_LT(at("main_image_inspect/success"), at("reference_upload/start"));
    EXPECT_LT(at("reference_upload/start"), at("references_ready/success"));
    EXPECT_LT(at("references_ready/success"), at("request_start_throttle/start"));
    EXPECT_LT(at("request_start_throttle/start"), at("backend_start/start"));
    EXPECT_LT(at("backend_start/start"), at("task_completed/success"));

    // The page sends the task back as it stands: every remembered upload is trusted and nothing goes up again.
    if (c.preset) continue;  // the pipeline is given neither the mask nor the references
    const std::size_t uploaded = image_host_uploads(sim);
    json::Value again = task;
    again.erase("candidates");
    again["cloudServer"] = sim.url();
    again["token"] = kDemoToken;
    const auto second = host.call("start_single_frame_task", json::Value{{"input", again}}.dump());
    ASSERT_TRUE(second.ok) << second.error;
    const json::Value second_task = json::Value::parse(second.value_json);
    EXPECT_EQ(second_task["status"], "completed") << second_task.dump();
    EXPECT_EQ(second_task["candidates"].size(), 2u);
    EXPECT_EQ(image_host_uploads(sim), uploaded);
    const auto in_flight = host.call("get_in_flight_cost");
    ASSERT_TRUE(in_flight.ok) << in_flight.error;
    EXPECT_EQ(json::Value::parse(in_flight.value_json), 0.0) << in_flight.value_json;
  }
}

}  // namespace
}  // namespace marlix::testing
