// A batch run as the page makes it: `start_processing` through the browser host against the simulator, with the
// page's event socket open. Twelve images under a concurrency of 3: starts spaced by the gate and admitted by
// free permits, at most three generations open at once, every event's row already written when it arrives, and
// the run's reply and rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "batch_config.hpp"
#include "browser_host.hpp"
#include "image_fixtures.hpp"
#include "json/value.hpp"
#include "sim.hpp"
#include "temp_dir.hpp"

namespace marlix::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace fs = std::filesystem;

// The page's event socket: every frame, as text, in arrival order, handed to `on_frame` on the reader thread.
class EventSocket {
 public:
  EventSocket(const BrowserHost& host, std::function<void(const std::string&)> on_frame)
      : ws_(io_), on_frame_(std::move(on_frame)) {
    asio::ip::tcp::resolver resolver(io_);
    asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(host.port())));
    ws_.handshake("127.0.0.1:" + std::to_string(host.port()), "/ipc/events?token=" + host.token());
    reader_ = std::thread([this] {
      for (;;) {
        beast::flat_buffer buffer;
        beast::error_code ec;
        ws_.read(buffer, ec);
        if (ec) return;
        on_frame_(beast::buffers_to_string(buffer.data()));
      }
    });
  }
  ~EventSocket() {
    beast::error_code ec;
    ws_.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    reader_.join();
  }

 private:
  asio::io_context io_;
  beast::websocket::stream<asio::ip::tcp::socket> ws_;
  std::function<void(const std::string&)> on_frame_;
  std::thread reader_;
};

std::vector<std::string> keys_of(const json::Value& v) {
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.items()) keys.push_back(k);
  return keys;
}

// An item's statuses in the order its run gives them; a row may be ahead of the event that reports it.
// An item's statuses in the order it passes them on the server route.
int step_of(const std::string& status) {
  return status == "started" ? 0 : status == "generating" ? 1 : status == "completed" ? 2 : -1;
}

TEST(BatchRunHost, TwelveImagesUnderConcurrencyThreeThroughTheHost) {
  Sim sim;
  sim.config(json::Value{{"generation_ms", 0}});
  sim.script(json::Value{{"route", "generate.sync"}, {"delay_ms", 1500}, {"times", nullptr}});
  BrowserHost host;
  TempDir work;
  const fs::path in = work.path() / "in";
  const fs::path out = work.path() / "out";
  fs::create_directories(in);
  const std::string png = flat_png(64, 48, 3);
  for (int i = 0; i < 12; ++i) std::ofstream(in / ("img" + std::to_string(i) + ".png"), std::ios::binary) << png;

  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<json::Value> item_events;
  std::vector<std::chrono::steady_clock::time_point> started_seen;  // when each item_started reached the test
  std::vector<std::string> problems;
  EventSocket socket(host, [&](const std::string& frame) {
    const auto seen = std::chrono::steady_clock::now();
    const json::Value message = json::Value::parse(frame);
    if (message["event"] != "batch-item-event") return;
    const json::Value& payload = message["payload"];
    // Looked up while the event is fresh: its row must already say as much.
    const auto items = host.call("get_batch_items", json::Value{{"batchRunId", payload["batchRunId"]}}.dump());
    std::string row_status = "<none>";
    if (items.ok) {
      for (const auto& row : json::Value::parse(items.value_json)) {
        if (row["id"] == payload["itemId"]) row_status = row["status"];
      }
    }
    std::lock_guard lock(mutex);
    if (step_of(row_status) < step_of(payload["status"])) {
      problems.push_back("row " + row_status + " behind event " + payload.dump());
    }
    item_events.push_back(payload);
    if (payload["type"] == "item_started") started_seen.push_back(seen);
    arrived.notify_all();
  });

  json::Value config = batch_run_config(in.string(), out.string(), sim.url(), kDemoToken);
  config["image_size"] = "2K";
  config["move_processed_inputs"] = false;
  config["trace_id"] = "trace-1";
  const auto asked = std::chrono::steady_clock::now();
  const auto reply = host.call("start_processing", json::Value{{"config", config}}.dump());
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.value_json, R"({"failed":0,"succeeded":12})");

  // The order of requests as the simulator saw them: the first request of each item is its upload, its last the
  // download of its result, and an item holds its permit from before the one until after the other. So with three
  // permits the (k+1)-th upload can only arrive once k-2 downloads have been asked for. (Arrivals only: the
  // simulator notes a reply's end when its socket says so, which may be after the client has read it.)
  const json::Value uploads = sim.log({{"route", "media.upload"}});
  const json::Value downloads = sim.log({{"route", "files.get"}});
  ASSERT_EQ(uploads.size(), 12u);
  ASSERT_EQ(downloads.size(), 12u);
  std::vector<double> starts, ends;
  for (const auto& u : uploads) starts.push_back(u["arrived_ms"].get<double>());
  for (const auto& d : downloads) ends.push_back(d["arrived_ms"].get<double>());
  std::sort(starts.begin(), starts.end());
  std::sort(ends.begin(), ends.end());
  for (std::size_t k = 3; k < starts.size(); ++k) {
    EXPECT_GT(starts[k], ends[k - 3]) << "start " << k << " came before a permit was free";
  }
  const json::Value stats = sim.control("GET", "/__sim/stats");
  EXPECT_EQ(stats["generate.sync"]["max_open"], 3);
  EXPECT_EQ(stats["generate.sync"]["count"], 12);

  const auto runs = host.call("get_batch_runs", "{}");
  ASSERT_TRUE(runs.ok) << runs.error;
  const json::Value run_rows = json::Value::parse(runs.value_json);
  ASSERT_EQ(run_rows.size(), 1u);
  const json::Value& row = run_rows[0];
  const std::string run_id = row["id"];
  EXPECT_TRUE(run_id.starts_with("vorel-"));
  EXPECT_EQ(row["status"], "completed");
  EXPECT_EQ(row["succeededCount"], 12);
  EXPECT_EQ(row["failedCount"], 0);
  EXPECT_EQ(row["totalCount"], 12);
  EXPECT_EQ(row["imageSize"], "2K");
  const auto items = host.call("get_batch_items", json::Value{{"batchRunId", run_id}}.dump());
  ASSERT_TRUE(items.ok);
  const json::Value item_rows = json::Value::parse(items.value_json);
  ASSERT_EQ(item_rows.size(), 12u);
  for (const auto& item : item_rows) {
    EXPECT_EQ(item["status"], "completed") << item.dump();
    ASSERT_TRUE(item["outputPath"].is_string()) << item.dump();
    EXPECT_TRUE(fs::is_regular_file(item["outputPath"].get<std::string>())) << item.dump();
    EXPECT_TRUE(item["inputImageUrl"].is_string()) << "the uploaded copy's address is kept: " << item.dump();
  }

  // The reply came after the last item ended, so every item event has been sent; wait for the socket to have
  // them all (it is a separate connection).
  std::unique_lock lock(mutex);
  ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(30), [&] { return item_events.size() >= 48; }))
      << item_events.size() << " item events";
  EXPECT_TRUE(problems.empty()) << problems.front();
  // The gate's spacing as lower bounds, which a slow machine can only make longer: the k-th start is granted no
  // sooner than k intervals after the run was asked for, and its item_started event follows the grant.
  ASSERT_EQ(started_seen.size(), 12u);
  std::sort(started_seen.begin(), started_seen.end());
  for (std::size_t k = 0; k < started_seen.size(); ++k) {
    EXPECT_GE(started_seen[k] - asked, std::chrono::milliseconds(500 * static_cast<long>(k))) << "start " << k;
  }
  const std::vector<std::string> keys = {"batchRunId", "errorMessage", "fileName",   "index",        "inputImageUrl",
                                         "itemId",     "originalPath", "outputPath", "progressText", "retryCount",
                                         "status",     "total",        "type"};
  std::map<std::string, std::vector<std::string>> by_item;
  std::set<std::uint64_t> indices;
  for (const auto& e : item_events) {
    EXPECT_EQ(keys_of(e), keys) << e.dump();
    EXPECT_EQ(e["errorMessage"], nullptr);
    EXPECT_EQ(e["total"], 12);
    by_item[e["itemId"]].push_back(e["type"]);
    indices.insert(e["index"].get<std::uint64_t>());
    if (e["type"] == "item_started") {
      EXPECT_EQ(e["outputPath"], nullptr);
      EXPECT_EQ(e["inputImageUrl"], nullptr);
    }
  }
  EXPECT_EQ(by_item.size(), 12u);
  for (const auto& [id, types] : by_item) {
    // Started, generating, its uploaded copy ready, completed.
    EXPECT_EQ(types, (std::vector<std::string>{"item_started", "item_progress", "item_progress", "item_completed"}))
        << id;
  }
  EXPECT_EQ(indices.size(), 12u);
}

}  // namespace
}  // namespace marlix::testing
