// The direct route's dispatcher: the routing of every identifier, the download and its failure texts per service,
// the extension rules, the saved file; and a forced stop abandoning a direct-route call at every kind of wait.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <thread>

#include "backends/mod.hpp"
#include "backends_fixture.hpp"
#include "generation_client/direct_route.hpp"
#include "generation_client/generate.hpp"
#include "generation_client/stop_watch.hpp"
#include "image_fixtures.hpp"
#include "support/base64.hpp"
#include "upload/image_hosts.hpp"

namespace marlix {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

// The bytes decide first: a PNG, JPEG or WebP signature beats the declared type, as with JPEG
// bytes sent as image/png. Without a signature, xais goes straight to ".jpg", while the other
// services look at the content type and fall back to ".png".
TEST(OutsideDispatch, ResultExtensionsBySignatureThenService) {
  // The explicit 16 counts 4 length bytes and 12 characters, as the text starts with zero bytes.
  // The literal is split because "f" is a hexadecimal digit and would be taken into the \x18
  // escape.
  const std::string mp4(
      "\0\0\0\x18"
      "ftypisom0000",
      16);
  struct Case {
    std::string bytes;
    // Selects the service's rule: true means that the type is ignored and the default is ".jpg".
    bool xais;
    // Matched by case, so "VIDEO/MP4" gives the default, but parameters after the type, as in
    // "image/webp; q=1", do no harm.
    std::string type, ext;
  } cases[] = {
      {"GIF89a-------", true, "image/gif", ".jpg"},
      {mp4, true, "video/mp4", ".jpg"},  // no video signature on this route, and xais reads no content type
      {mp4, false, "video/mp4", ".mp4"},
      {mp4, false, "application/octet-stream", ".png"},
      {mp4, false, "", ".png"},
      {mp4, false, "VIDEO/MP4", ".png"},
      {"RIFF0000WEBP", false, "", ".png"},  // 12 bytes: not WebP yet
      {"RIFF0000WEBPx", false, "", ".webp"},
      {"RIFF0000WEBP", true, "", ".jpg"},
      {"\xFF\xD8\xFF", false, "image/png", ".jpg"},
      {std::string("\xFF\xD8\x00", 3), false, "", ".png"},
      {std::string("\xFF\xD8\x00", 3), true, "", ".jpg"},
      {std::string("\x89PNG\r\n\x1a\n", 8), true, "", ".png"},
      {"", false, "image/webp; q=1", ".webp"},
      {"", true, "image/png", ".jpg"},
  };
  for (const auto& c : cases) {
    // Prints the length of the bytes in place of the bytes, which are partly unprintable.
    EXPECT_EQ(backends::direct_result_extension(c.bytes, c.xais, c.type), c.ext) << c.bytes.size() << " " << c.type;
  }
}

// Sends requests through generate_and_save, the entry point shared by the server route and the
// outside services, and scripts the address at which a finished task says its result lies.
class OutsideDispatchTest : public testing::DirectRouteTest {
 protected:
  void SetUp() override {
    DirectRouteTest::SetUp();
    // Simulated tasks finish at once, so a test reaches the download without waiting.
    sim_->config(json::Value{{"xais_task_ms", 0}, {"async_task_ms", 0}});
  }
  // No input image is set, so the call is text-to-image and its file is named "text-to-image". The
  // client and the progress sink are passed as pointers to fixture members, which outlive the call
  // because run waits for its end.
  GenerationRequest request(std::string backend) {
    GenerationRequest r;
    r.client = &client;
    r.backend = std::move(backend);
    r.output_dir = out.string();
    r.prompt = "a cat";
    r.aspect_ratio = "1:1";
    r.progress_sink = &tc.host;
    return r;
  }
  GenerationOutcome generate(GenerationRequest r) {
    return run(generate_and_save(tc.core.generation_services(), diagnostics, std::move(r)));
  }
  // The service's result address answers with what the case serves.
  void serve_result(const std::string& backend, const std::string& address) {
    // The services name the address in different places: xais in the "raw" of a separate exchange,
    // the other two in the poll that reports the task as completed.
    if (backend == "xais_async") {
      sim_->script(json::Value{{"route", "xais.att"}, {"json", {{"raw", address}}}});
    } else {
      // Backends other than ai521_async fall to the dbgoc poll, so this helper fits the three
      // outside identifiers alone.
      const std::string route = backend == "ai521_async" ? "ai521.poll" : "dbgoc.poll";
      sim_->script(json::Value{{"route", route}, {"json", {{"status", "completed"}, {"video_url", address}}}});
    }
  }
};

TEST_F(OutsideDispatchTest, EveryIdentifierTakesItsRoute) {
  // Which submission each identifier reaches; the server route ends at once without a log-in.
  for (const char* submit : {"xais.start", "ai521.submit", "dbgoc.submit"}) {
    // The three submissions fail with the same status and text, so it is the wording in front of
    // it that shows which client took the call.
    sim_->script(json::Value{{"route", submit}, {"status", 500}, {"text", "stop"}, {"times", nullptr}});
  }
  // Outside identifiers must match exactly: a leading space, a trailing tab or capitals make them
  // unknown. The server route is more lenient, as " 521.VE " with its spaces still reaches the
  // log-in check.
  struct Case {
    const char* backend;
    const char* message;
    const char* route;  // the one request that went out, if any
  } cases[] = {
      {"xais_async", "任务提交失败: HTTP 500 stop", "xais.start"},
      {"ai521_async", "521AI 提交任务失败: HTTP 500 stop", "ai521.submit"},
      {"dbgoc_async", "提交任务失败: HTTP 500 stop", "dbgoc.submit"},
      {"xais", "请先登录账号后再开始生成", nullptr},
      {" 521.VE ", "请先登录账号后再开始生成", nullptr},
      {"澜影预览", "请先登录账号后再开始生成", nullptr},
      {" xais_async", "未知生图后端:  xais_async", nullptr},
      {"xais_async\t", "未知生图后端: xais_async\t", nullptr},
      {"XAIS_ASYNC", "未知生图后端: XAIS_ASYNC", nullptr},
      {"ai521", "未知生图后端: ai521", nullptr},
      {"521AI", "未知生图后端: 521AI", nullptr},
      {"seedance2", "未知生图后端: seedance2", nullptr},
      {"", "未知生图后端: ", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.backend);
    // Empties the log so that the size checked below belongs to this case alone.
    sim_->clear_log();
    const std::size_t events = tc.host.events().size();
    const auto outcome = generate(request(c.backend));
    EXPECT_FALSE(outcome.saved);
    EXPECT_EQ(outcome.message, c.message);
    EXPECT_FALSE(outcome.saved_path || outcome.credits_cost || outcome.task_id || outcome.result_url);
    const auto log = sim_->log();
    if (c.route) {
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(log[0]["route"], c.route);
    } else {
      EXPECT_TRUE(log.empty());
      // An unknown identifier is refused before any progress line is sent. The log-in refusals are
      // left out of this check.
      if (std::string(c.message).rfind("未知", 0) == 0) {
        EXPECT_EQ(tc.host.events().size(), events);
      }
    }
  }
  std::vector<std::string> table;
  // Compares the table in full and in order, so an added backend must be entered here too.
  for (const auto& b : outside_backends()) table.emplace_back(b.backend);
  EXPECT_EQ(table, (std::vector<std::string>{"xais_async", "ai521_async", "dbgoc_async"}));
  // The preset step runner finds the clients by the same exact identifiers.
  EXPECT_TRUE(backends::find_outside_client("dbgoc_async"));
  EXPECT_FALSE(backends::find_outside_client("dbgoc_async "));
}

// A saved file takes its stem from the main image, or "text-to-image" without one, and its
// extension from the downloaded bytes and type, so the rules of direct_result_extension are
// checked here over real replies.
TEST_F(OutsideDispatchTest, ResultsAreNamedFromTheMainImageAndTheirBytes) {
  const std::string files = sim_->origin("files");
  const std::string mp4(
      "\0\0\0\x18"
      "ftypisom0000",
      16);
  sim_->file(json::Value{{"path", "/r/clip"}, {"base64", base64::encode(mp4)}, {"content_type", "video/mp4"}});
  sim_->file(json::Value{
      {"path", "/r/clip-octet"}, {"base64", base64::encode(mp4)}, {"content_type", "application/octet-stream"}});
  // The type holds a character outside ASCII and does not count as video/mp4: the file is expected
  // as ".png", though the same bytes under a plain type give ".mp4".
  sim_->file(
      json::Value{{"path", "/r/clip-bad-type"}, {"base64", base64::encode(mp4)}, {"content_type", "video/mp4\u00e9"}});
  sim_->file(json::Value{{"path", "/r/gif"}, {"text", "GIF89a-------"}, {"content_type", "image/gif"}});
  // Bytes no signature names: the type, else the service's own default, names the file.
  sim_->file(json::Value{{"path", "/r/unknown"}, {"text", "?"}, {"content_type", nullptr}});
  sim_->file(json::Value{{"path", "/r/unknown-webp"}, {"text", "?"}, {"content_type", "image/webp"}});
  struct Case {
    const char* backend;
    const char* path;
    const char* name;
    // The expected size in the notice; these files have 16 bytes or fewer and round to 0.
    const char* kib;
  } cases[] = {
      {"xais_async", "/r/gif", "text-to-image.jpg", "0"},
      {"ai521_async", "/r/clip", "text-to-image.mp4", "0"},
      {"dbgoc_async", "/r/clip-octet", "text-to-image.png", "0"},
      {"ai521_async", "/r/clip-bad-type", "text-to-image.png", "0"},
      {"xais_async", "/r/unknown", "text-to-image.jpg", "0"},
      {"dbgoc_async", "/r/unknown", "text-to-image.png", "0"},
      {"ai521_async", "/r/unknown-webp", "text-to-image.webp", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.backend) + " " + c.path);
    serve_result(c.backend, files + c.path);
    const auto outcome = generate(request(c.backend));
    ASSERT_TRUE(outcome.saved) << outcome.message;
    EXPECT_EQ(outcome.message, std::string("已保存: ") + c.name);
    EXPECT_EQ(outcome.saved_path, out / c.name);
    // Builds the service's event name from the part before the underscore: "xais_async" gives
    // "xais_detail".
    const std::string event = std::string(c.backend).substr(0, std::string(c.backend).find('_')) + "_detail";
    EXPECT_EQ(messages_of(event).back(), std::string("💾 ") + c.name + " 已保存 (" + c.kib + "KB)");
    // Several cases end in the same name, so the file is removed to let the next one start without
    // it.
    fs::remove(out / c.name);
  }
  // A result of 3000 bytes is 3KB (2.93 rounded); the same stem again replaces the file.
  sim_->file(
      json::Value{{"path", "/r/png"}, {"base64", base64::encode(testing::pad_png(testing::flat_png(2, 2, 3), 3000))}});
  const fs::path input = tc.dir.path() / "look.final.png";  // never read: its address is remembered
  // The second round finds the first one's file in place; the same name in both messages shows
  // that no numbered copy is made.
  for (int round = 0; round < 2; ++round) {
    serve_result("ai521_async", files + "/r/png");
    GenerationRequest r = request("ai521_async");
    // With input_url set as well, the path only supplies the name. Its last extension alone is
    // dropped, so "look.final.png" gives the stem "look.final", and the ".png" comes from the
    // downloaded bytes.
    r.input_path = input.string();
    r.input_url = "https://h/look.png";
    const auto outcome = generate(std::move(r));
    ASSERT_TRUE(outcome.saved) << outcome.message;
    EXPECT_EQ(outcome.message, "已保存: look.final.png");
    EXPECT_EQ(messages_of("ai521_detail").back(), "💾 look.final.png 已保存 (3KB)");
  }
  EXPECT_EQ(fs::file_size(out / "look.final.png"), 3000u);
  EXPECT_EQ(sidecar_messages().back(), "look.final.png 正在保存成品");
  // Both rounds moved their temporary file away and left none behind.
  EXPECT_TRUE(fs::is_empty(out / ".marlix_saving"));
}

// The failures fall into three groups with their own wording: no usable answer, a status or an
// empty body that is no result, and a body that breaks off. The xais texts differ from the other
// two services' in the first two groups; the third is shared.
TEST_F(OutsideDispatchTest, DownloadFailuresHaveEachServicesTexts) {
  const std::string files = sim_->origin("files");
  // Nothing listens on this port, so connecting fails before a request is sent.
  const std::string closed = "http://127.0.0.1:" + std::to_string(sim_->closed_port()) + "/r/x";
  // 204 is a success status, yet it must be refused, as it brings no image.
  sim_->file(json::Value{{"path", "/r/no-content"}, {"text", ""}, {"status", 204}});
  sim_->file(json::Value{{"path", "/r/empty"}, {"text", ""}});
  sim_->file(json::Value{{"path", "/r/png"}, {"base64", base64::encode(testing::flat_png(64, 64, 3))}});
  struct Case {
    const char* backend;
    std::string address;
    std::string script;   // on the file host, if any
    std::string message;  // a trailing "*" matches a beginning
  } cases[] = {
      {"xais_async", files + "/r/no-content", "", "下载最终图片失败: HTTP 204 No Content"},
      {"ai521_async", files + "/r/no-content", "", "下载失败: HTTP 204 No Content"},
      {"dbgoc_async", files + "/r/missing", "", "下载失败: HTTP 404 Not Found"},
      // A 200 without bytes is no result: saved, it would be an empty file reported as the finished work.
      {"xais_async", files + "/r/empty", "", "下载图片失败: empty reply body (HTTP 200 OK)"},
      {"ai521_async", files + "/r/empty", "", "下载失败: empty reply body (HTTP 200 OK)"},
      {"xais_async", closed, "", "下载图片失败: GET " + closed + ": connect failed: *"},
      {"ai521_async", closed, "", "下载失败: connect failed: *"},
      {"xais_async", "", "", "下载图片失败: GET : invalid URL*"},        // xais hands back an empty address untested
      {"dbgoc_async", "example.com/r/x", "", "下载失败: invalid URL*"},  // no scheme is guessed
      {"ai521_async", "ftp://127.0.0.1/r/x", "", "下载失败: unsupported URL scheme*"},
      {"xais_async", files + "/r/png", R"({"route":"files.get","path":"/r/png","fault":"reset_mid_body"})",
       "读取下载数据失败: reading the body failed: *"},
      {"dbgoc_async", files + "/r/png", R"({"route":"files.get","path":"/r/png","fault":"truncate"})",
       "读取下载数据失败: reading the body failed: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.backend) + " " + c.address);
    serve_result(c.backend, c.address);
    if (!c.script.empty()) sim_->script(json::Value::parse(c.script));
    const auto outcome = generate(request(c.backend));
    EXPECT_FALSE(outcome.saved);
    // What follows the star's place is the network layer's own detail, so the star is dropped and
    // the rest is compared as a beginning.
    if (c.message.back() == '*') {
      EXPECT_EQ(outcome.message.rfind(c.message.substr(0, c.message.size() - 1), 0), 0u) << outcome.message;
    } else {
      EXPECT_EQ(outcome.message, c.message);
    }
    // The result's address was known when the download failed, but the outcome does not carry it.
    EXPECT_FALSE(outcome.saved_path || outcome.result_url || outcome.task_id || outcome.credits_cost);
    EXPECT_EQ(sidecar_messages().back(), "文生图 正在保存成品");
  }
  // The working folder may not exist at all, since these cases fail before there are bytes to
  // save.
  EXPECT_TRUE(!fs::exists(out / ".marlix_saving") || fs::is_empty(out / ".marlix_saving"));
  for (const auto& entry : fs::directory_iterator(out)) EXPECT_EQ(entry.path().filename(), ".marlix_saving");

  // The ai521 and dbgoc notices quote the address, cut to 80 bytes at a character boundary.
  const std::string long_address = files + "/r/" + std::string(30, 'a') + "额额额额额额额额额额";
  serve_result("ai521_async", long_address);
  // The outcome is ignored: the notice is sent before the download, so it can be read whether or
  // not the address exists.
  generate(request("ai521_async"));
  const std::string notice = messages_of("ai521_detail").at(messages_of("ai521_detail").size() - 1);
  // Each ideograph takes 3 bytes, so byte 80 can fall inside one, and where depends on the
  // origin's length. With an origin of 22 bytes the ASCII part is 55, and 25 bytes remain: 8
  // characters and one byte over. The loop drops bytes until the next one starts a character, here
  // down to 79.
  std::string cut = long_address.substr(0, 80);
  while ((static_cast<unsigned char>(long_address[cut.size()]) & 0xC0) == 0x80) cut.pop_back();
  EXPECT_EQ(notice, "📥 文生图 正在下载结果: " + cut + "...");
  EXPECT_EQ(messages_of("xais_detail").back(), "📥 文生图 正在下载结果文件...");

  // A save that cannot happen returns the save's own text.
  const fs::path not_a_folder = tc.dir.path() / "plain-file";
  testing::write_text_file(not_a_folder, "x");
  serve_result("dbgoc_async", files + "/r/png");
  GenerationRequest r = request("dbgoc_async");
  // The output folder is a regular file, so the download succeeds and the saver fails to make its
  // working folder.
  r.output_dir = not_a_folder.string();
  EXPECT_EQ(generate(std::move(r)).message.rfind("创建临时保存目录失败: ", 0), 0u);
}

// Failures of credentials or balance begin with FATAL_ERROR, whether they arrive as a 402 at the
// submission or later in the wait stream, and the dispatcher passes the prefix on unchanged.
TEST_F(OutsideDispatchTest, ADoNotRetryFailureComesBackWordForWordAndNothingElseHappens) {
  sim_->script(json::Value::parse(R"({"route":"xais.start","status":402,"text":"余额不足"})"));
  GenerationRequest r = request("xais_async");
  r.progress_sink = nullptr;
  const auto outcome = generate(std::move(r));
  EXPECT_EQ(outcome.message, "FATAL_ERROR: 鉴权/额度失败 (HTTP 402) 余额不足");
  EXPECT_TRUE(tc.host.events().empty());             // no sink: no line at all
  EXPECT_EQ(messages_of("xais_detail").size(), 2u);  // the text-to-image note and the submission notice
  sim_->script(json::Value::parse(R"({"route":"xais.wait","preset":"balance_exhausted"})"));
  EXPECT_EQ(generate(request("xais_async")).message, "FATAL_ERROR: 余额不足或受限: 余额不足，请充值后重试");
  sim_->script(json::Value::parse(R"({"route":"dbgoc.submit","preset":"balance_exhausted"})"));
  EXPECT_EQ(generate(request("dbgoc_async")).message.rfind("FATAL_ERROR: 鉴权/额度失败 (HTTP 402) ", 0), 0u);
}

// A forced stop raced against a direct-route call ends it at each kind of wait and closes the connection in use.
TEST_F(OutsideDispatchTest, AForcedStopAbandonsTheCallAtEveryWait) {
  struct Case {
    const char* name;
    const char* backend;
    // What the simulator does to keep the call at the wait under test; "[]" scripts nothing,
    // because the pause between polls is the client's own.
    std::string scripts;
    const char* route;  // the exchange under way when the stop comes
    // The host whose connection must disappear; its port is what gets counted in the socket table.
    std::string origin;
    bool with_image = false;
    // Marks the case that is stopped between two requests, where no exchange is open and so no
    // connection has to close.
    bool in_pause = false;
  } cases[] = {
      {"image-host upload", "ai521_async", R"({"route":"toapis.upload","fault":"hang_no_read"})", "toapis.upload",
       sim_->settings()["toapis_origin"], true},
      {"xais submission", "xais_async", R"({"route":"xais.start","fault":"hang_no_answer"})", "xais.start",
       sim_->settings()["xais_submit_origin"]},
      {"xais stream read", "xais_async", R"({"route":"xais.wait","chunks":[{"data":{"progress":5}}],"end":"hold"})",
       "xais.wait", sim_->settings()["xais_wait_origin"]},
      {"xais address", "xais_async", R"({"route":"xais.att","fault":"hang_no_answer"})", "xais.att",
       sim_->settings()["xais_wait_origin"]},
      {"ai521 poll pause", "ai521_async", "[]", "ai521.submit", sim_->settings()["ai521_api_origin"], false, true},
      {"dbgoc poll", "dbgoc_async", R"({"route":"dbgoc.poll","fault":"hang_no_answer"})", "dbgoc.poll",
       sim_->settings()["dbgoc_api_origin"]},
      {"result download", "xais_async", R"({"route":"files.get","path":"/results/*","fault":"stall_body"})",
       "files.get", sim_->origin("files")},
  };
  const fs::path photo = write_file("photo.png", testing::flat_png(32, 32, 3));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_sim();
    sim_->config(json::Value{{"xais_task_ms", 0}, {"async_task_ms", 0}});
    sim_->script(json::Value::parse(c.scripts));
    // The stop requested in the round before would otherwise still be set and end this one at its
    // start.
    tc.core.run_control.clear_stop_flags();
    // 60 seconds keep the pause case inside its pause when the stop comes; 5 ms bring the others
    // to their wait quickly.
    tc.core.settings.direct_timings.poll_pause = c.in_pause ? std::chrono::seconds(60) : std::chrono::milliseconds(5);
    GenerationRequest r = request(c.backend);
    if (c.with_image) r.input_path = photo.string();
    const int port = testing::port_of(c.origin);

    // Written by the stopper thread and read here after the join; -1 means not yet counted.
    std::atomic<int> open_before_stop{-1};
    // The stop has to come from another thread, since run blocks this one. It waits until the
    // request is logged, gives the call 100 ms to settle in its wait, counts the connections and
    // only then asks for the stop.
    std::thread stopper([&] {
      sim_->wait_for({{"route", c.route}}, 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      open_before_stop = testing::open_connections_to(port);
      tc.core.run_control.request_force_stop();
    });
    std::chrono::steady_clock::time_point watcher_fired;
    auto watcher = [&]() -> asio::awaitable<void> {
      co_await watch_forced_stop(tc.core.run_control);
      watcher_fired = std::chrono::steady_clock::now();
    };
    // The operator || cancels the loser and resumes once both sides have ended, so the call is
    // really over when run returns. Index 0 would mean that it finished before the watcher. Both
    // lambdas are named variables because their coroutines read the captures through them until
    // then.
    auto race = [&]() -> asio::awaitable<bool> {
      auto winner = co_await (generate_and_save(tc.core.generation_services(), diagnostics, std::move(r)) || watcher());
      co_return winner.index() == 0;
    };
    const bool finished = run(race());
    const auto returned = std::chrono::steady_clock::now();
    stopper.join();
    EXPECT_FALSE(finished);
    int open = testing::open_connections_to(port);
    // One connection fewer than before the stop: if 1 was open, 0 may remain. In the pause case
    // the count merely must not grow.
    const int expected = c.in_pause ? open_before_stop.load() : open_before_stop.load() - 1;
    // The socket table may show the close a little after the call returns, so it is read again
    // every 200 microseconds, for at most 20 seconds.
    while (open > expected && std::chrono::steady_clock::now() - returned < std::chrono::seconds(20)) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      open = testing::open_connections_to(port);
    }
    const double ms = [](auto d) {
      return std::chrono::duration<double, std::milli>(d).count();
    }(std::chrono::steady_clock::now() - returned);
    // Without a connection open before the stop, its disappearance would prove nothing.
    if (!c.in_pause) {
      EXPECT_GE(open_before_stop.load(), 1);
    }
    EXPECT_LE(open, expected);
    std::printf("[ %s ] abandoned %.2f ms after the stop watcher fired; %s %.2f ms after that\n", c.name,
                std::chrono::duration<double, std::milli>(returned - watcher_fired).count(),
                c.in_pause ? "no request was in flight, socket table read" : "connection gone from the socket table",
                ms);
    if (c.in_pause) {
      // The call was stopped within its first pause, so no poll may have gone out, not even after
      // the stop.
      EXPECT_TRUE(sim_->log({{"route", "ai521.poll"}}).empty());
    }
    EXPECT_TRUE(fs::is_empty(out)) << "nothing saved";
    if (c.with_image) {
      // The abandoned upload tried no further channel and wrote nothing after it.
      EXPECT_EQ(messages_of("upload_channel_start"), std::vector<std::string>{"uploading to ToAPIs"});
      EXPECT_TRUE(diagnostics.named("upload_channel_failed").empty());
    }
  }
}

}  // namespace
}  // namespace marlix
