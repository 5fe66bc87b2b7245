// One asset item per call against the simulator, on the server route and each direct backend: its events and
// reply, the output formats, the working folder, the references, the start spacing, and every failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>

#include "asset_batch/asset_item.hpp"
#include "await.hpp"
#include "backends_fixture.hpp"
#include "diagnostics_fixture.hpp"
#include "gateway/sidecar_log.hpp"
#include "http_client.hpp"
#include "image_fixtures.hpp"
#include "imaging/image.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json_keys.hpp"

namespace marlix {
namespace {

namespace fs = std::filesystem;
using asset_batch::AssetGenerationInput;
using testing::read_text_file;
using testing::write_text_file;

// An event's keys are compared with this list as a whole, so a key that is added, dropped or moved
// fails the test. Events carry their keys in alphabetical order, while the reply below has an
// order of its own.
const std::vector<std::string> kEventKeys = {
    "assetType",        "batchRunId",   "creditsCost", "currentResultPath", "errorMessage",
    "fileName",         "index",        "itemId",      "originalPath",      "outputPath",
    "outputTargetPath", "progressText", "quality",     "retryCount",        "source",
    "status",           "total",        "type"};

// Separators, reserved and control characters each become an underscore first; then dots and white
// space go from both ends, and a name left empty becomes "asset-item". So "a/b:c." turns into
// "a_b_c." and ends as "a_b_c", while the inner dots of the id with a zero byte stay. The cut to
// 96 comes after the trimming and counts characters, not bytes: 40 spaces are dropped, then the
// two ideographs leave room for 94 of the 100 letters.
TEST(AssetItemFolder, NamesAreOnePlainComponent) {
  struct Case {
    std::string id;
    std::string folder;
  } cases[] = {
      {"a/b:c.", "a_b_c"},
      {"...", "asset-item"},
      {"  .x y.  ", "x y"},
      {"\"*<>?\\|", "_______"},
      {std::string("a\0../b", 6), "a_.._b"},
      {"tab\there\x7f", "tab_here_"},
      {"\xc2\x85 x", "_ x"},  // NEL is a control character before it is white space
      {"\xc2\x9f"
       "x",
       "_x"},  // a C1 control character
      {std::string(100, 'k'), std::string(96, 'k')},
      {std::string(40, ' ') + "素材" + std::string(100, 'z'), "素材" + std::string(94, 'z')},
  };
  for (const auto& c : cases) EXPECT_EQ(asset_batch::asset_item_folder_name(c.id), c.folder) << c.id;
}

// Two stages refuse an input: read_whole one with an absent key, check_asset_generation_input one
// whose key is present but blank. Both report a single failure, the first in their order.
TEST(AssetItemInput, ReferencesDefaultAndBlankKeysFailInOrder) {
  auto input = json::read_whole<AssetGenerationInput>(
      R"({"item_id":"i","batch_run_id":"b","index":1,"total":2,"asset":"a","asset_type":"t","model":"m",)"
      R"("quality":"q","aspect_ratio":"1:1","prompt":"p","source":"s","output":"o","backend":"xais",)"
      R"("base_url":"","api_key":"","cloud_server":"c","token":"k"})");
  ASSERT_TRUE(input.has_value()) << input.error();
  EXPECT_TRUE(input->references.empty());
  // Nearly the whole input is absent here, yet the error names batch_run_id, the key right after
  // item_id in the full input above.
  auto missing = json::read_whole<AssetGenerationInput>(R"({"item_id":"i"})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("missing field `batch_run_id`"), std::string::npos) << missing.error();

  AssetGenerationInput blank = *input;
  // U+3000 is the ideographic space, so blank means Unicode white space and not just ASCII. With
  // the prompt empty as well, the item_id message shows which check comes first.
  blank.item_id = " \u3000";
  blank.prompt = "";
  EXPECT_EQ(asset_batch::check_asset_generation_input(blank).error(), "资产任务缺少 item_id");
  blank.item_id = "i";
  EXPECT_EQ(asset_batch::check_asset_generation_input(blank).error(), "资产任务缺少 prompt");
  blank.prompt = "p";
  blank.output = "\t";
  EXPECT_EQ(asset_batch::check_asset_generation_input(blank).error(), "资产任务缺少 output");
}

// The call's token and key are credentials from its first step on, even when the input is refused: nothing the
// run logs later can carry them.
TEST(AssetItemInput, TheTokenAndKeyAreRedactedFromTheLog) {
  testing::DiagnosticsCore t;
  // Opens the run whose file is read back below through current_file.
  diagnostics::start_diagnostics_run(t.core->diagnostics, t.core->settings.dirs, json::Value::object());
  AssetGenerationInput in;  // no item id: refused before any event or request
  in.token = "tok_5f1c9a0e7b2d4c6a8e0f1a3b5c7d9e1f";
  in.api_key = "akey_0123456789abcdef0123456789abcdef";
  auto r = testing::run_awaitable(t.runtime, asset_batch::generate_asset_batch_item(*t.core, in));
  ASSERT_FALSE(r.has_value());
  // Logs both values after the refused call has returned, as a later event might; the redaction
  // has to know them by then.
  diagnostics::record_event(t.core->diagnostics, "error", "echo", in.token + " " + in.api_key, json::Value::object());
  // Pending lines must reach the file before it is decrypted.
  t.flush();
  const std::string plain = t.decrypt(*t.core->diagnostics.current_file());
  EXPECT_EQ(plain.find(in.token), std::string::npos) << plain;
  EXPECT_EQ(plain.find(in.api_key), std::string::npos) << plain;
  // The two checks above would also pass on a log that lacks the event. This one proves that it
  // was written, with both values replaced.
  EXPECT_NE(plain.find(R"("message":"[redacted] [redacted]")"), std::string::npos) << plain;
}

// Adds to the direct-route fixture two reference images, a complete input that a test changes
// where it needs to, and readers for the events the host received. The host's event list keeps
// growing during a test, so the readers start at seen_, and a loop over cases calls forget_events
// before each round.
class AssetItems : public testing::DirectRouteTest {
 protected:
  void SetUp() override {
    DirectRouteTest::SetUp();
    // Makes the simulated generation take no time, so the waits that remain in a test are the
    // client's own.
    sim_->config(json::Value{{"generation_ms", 0}});
    ref1 = write_file("ref1.png", testing::flat_png(8, 6, 3));
    ref2 = write_file("ref2.png", testing::flat_png(5, 5, 3));
  }

  // Valid as it stands, with no references. The default backend is the server route, which is what
  // cloud_server and token are for; the output lies directly in out, as work_folder expects.
  AssetGenerationInput input(std::string backend = "xais") {
    AssetGenerationInput in;
    in.item_id = "item-1";
    in.batch_run_id = "run-1";
    in.index = 2;
    in.total = 6;
    in.asset = "hero";
    in.asset_type = "character";
    in.model = "gpt-image-2";
    in.quality = "high";
    in.aspect_ratio = "1:1";
    in.prompt = "a knight";
    in.source = "story";
    in.output = (out / "hero.png").string();
    in.backend = std::move(backend);
    in.cloud_server = sim_->url();
    in.token = testing::kDemoToken;
    return in;
  }
  // Takes the input by value, so a test can go on reading or changing its own copy after the call.
  Result<json::Value> generate(AssetGenerationInput in) {
    return run(asset_batch::generate_asset_batch_item(tc.core, std::move(in)));
  }
  // The item events since the last `forget_events`.
  std::vector<json::Value> item_events() const {
    std::vector<json::Value> events;
    const auto all = tc.host.events();
    for (std::size_t i = seen_; i < all.size(); ++i) {
      // The host gets the gateway's progress lines in the same list, so the item events are picked
      // out by name and parsed from their text.
      if (all[i].first == asset_batch::kAssetItemEvent) events.push_back(json::Value::parse(all[i].second));
    }
    return events;
  }
  // The gateway's progress lines the page was handed since the last `forget_events`.
  std::size_t progress_lines() const {
    const auto all = tc.host.events();
    std::size_t n = 0;
    for (std::size_t i = seen_; i < all.size(); ++i) n += all[i].first == sidecar::kEventName ? 1 : 0;
    return n;
  }
  // Nothing is deleted: the present length becomes the start of the next window.
  void forget_events() { seen_ = tc.host.events().size(); }
  // The working folder lies beside the output file, so this path fits items whose output is
  // directly in out. The name is the cleaned one, "a_b_c" for the item id "a/b:c.".
  fs::path work_folder(const std::string& name) const { return out / ".marlix_asset_batch" / name; }

  fs::path ref1, ref2;
  std::size_t seen_ = 0;
};

TEST_F(AssetItems, CompletesOnEveryRouteWithItsEventsAndReply) {
  for (const std::string backend : {"xais", "xais_async", "ai521_async", "dbgoc_async"}) {
    SCOPED_TRACE(backend);
    reset_sim();
    // Set again because reset_sim has just run; SetUp's setting was made before it.
    sim_->config(json::Value{{"generation_ms", 0}});
    forget_events();
    AssetGenerationInput in = input(backend);
    // Blank entries are dropped and the others trimmed, which leaves ref1 as the main image and
    // ref2 as the second. Without the trimming, the padded path would be reported as a missing
    // file.
    in.references = {"", "  ", " " + ref1.string() + " ", ref2.string()};
    // Covers three things at once: the padding is trimmed, the folder named after the backend does
    // not exist yet and must be made, and the upper-case extension still selects JPEG.
    in.output = "  " + (out / backend / "hero.JPG").string() + " ";
    auto reply = generate(in);
    ASSERT_TRUE(reply.has_value()) << reply.error();

    const std::string output = (out / backend / "hero.JPG").string();
    EXPECT_EQ(testing::keys_of(*reply), (std::vector<std::string>{"itemId", "outputPath", "creditsCost", "cloudTaskId",
                                                                  "serverResultUrl", "status", "errorMessage"}));
    EXPECT_EQ((*reply)["itemId"], "item-1");
    EXPECT_EQ((*reply)["outputPath"], output);
    EXPECT_EQ((*reply)["status"], "completed");
    EXPECT_TRUE((*reply)["errorMessage"].is_null());
    // The direct backends have no account on the server, so a task id and a credit cost are
    // expected on the server route alone.
    const bool server = backend == "xais";
    EXPECT_EQ((*reply)["cloudTaskId"].is_string(), server);
    EXPECT_EQ((*reply)["creditsCost"].is_number(), server);

    const std::string saved = read_text_file(output);
    EXPECT_EQ(saved.substr(0, 3), "\xFF\xD8\xFF");
    EXPECT_FALSE(fs::exists(out / backend / ".marlix_asset_batch" / "item-1"));  // removed after success

    const auto events = item_events();
    // One event at the start and one at the end; the progress in between travels under the
    // gateway's own event name and is counted separately.
    ASSERT_EQ(events.size(), 2u);
    for (const auto& e : events) {
      EXPECT_EQ(testing::keys_of(e), kEventKeys);
      EXPECT_EQ(e["retryCount"], 0);
      // The first reference that is not blank, already trimmed.
      EXPECT_EQ(e["originalPath"], ref1.string());
      // Unlike outputPath, this key repeats the requested output exactly as given, with its
      // spaces.
      EXPECT_EQ(e["outputTargetPath"], in.output);
      EXPECT_EQ(e["fileName"], "hero");
      EXPECT_EQ(e["index"], 2);
    }
    EXPECT_EQ(events[0]["type"], "item_started");
    EXPECT_EQ(events[0]["status"], "generating");
    EXPECT_EQ(events[0]["progressText"], "正在生成");
    EXPECT_TRUE(events[0]["outputPath"].is_null());
    EXPECT_EQ(events[1]["type"], "item_completed");
    EXPECT_EQ(events[1]["progressText"], "已完成");
    EXPECT_EQ(events[1]["outputPath"], output);
    EXPECT_EQ(events[1]["currentResultPath"], output);
    // Holds for the direct backends as well, where neither side has a number.
    EXPECT_EQ(events[1]["creditsCost"], (*reply)["creditsCost"]);
    EXPECT_GT(progress_lines(), 0u);  // the gateway's progress reaches the page

    // The second reference went through the image hosts under its own name and type.
    const auto upload = sim_->wait_for({{"route", "toapis.upload"}}).at(0);
    // One file per upload: the main image is not sent along in the same form.
    ASSERT_EQ(upload["parts"].size(), 1u);
    EXPECT_EQ(upload["parts"][0]["filename"], "ref2.png");
    EXPECT_EQ(upload["parts"][0]["content_type"], "image/png");
    const auto agent = testing::log_header(upload, "user-agent");
    EXPECT_EQ(agent, "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Marlix/asset-batch");
  }
}

// The extension is matched without regard to case. JPEG and PNG outputs are converted, ".webp"
// takes the result's bytes unchanged, and a name without an extension is saved as PNG with ".png"
// added.
TEST_F(AssetItems, TheOutputsExtensionChoosesTheFormat) {
  struct Case {
    std::string output;
    std::string saved_as;
    std::string kind;  // "jpeg75": the result re-encoded at quality 75; "png"; "same": the result's bytes
  } cases[] = {
      {"X.JPG", "X.JPG", "jpeg75"}, {"y.jpeg", "y.jpeg", "jpeg75"}, {"p.png", "p.png", "png"},
      {"w.webp", "w.webp", "same"}, {"plain", "plain.png", "png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    AssetGenerationInput in = input();
    in.output = (out / c.output).string();
    auto reply = generate(in);
    ASSERT_TRUE(reply.has_value()) << reply.error();
    // The reply gives the requested path even where the file got another name: for "plain" it says
    // "plain", while the bytes lie in "plain.png". That is why the file is read through saved_as.
    EXPECT_EQ((*reply)["outputPath"], in.output);
    // Fetches the same result from the server again, as the source to compare the saved file with.
    const auto result = testing::http_request("GET", (*reply)["serverResultUrl"].get<std::string>());
    ASSERT_EQ(result.status, 200);
    const std::string saved = read_text_file(out / c.saved_as);
    if (c.kind == "same") {
      EXPECT_EQ(saved, result.body);
    } else if (c.kind == "png") {
      EXPECT_EQ(saved.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    } else {
      // Repeats the conversion step by step and compares whole files, so a change of quality, or a
      // route to JPEG other than through RGB, shows up as a difference.
      auto rgb = imaging::to_rgb8(*imaging::decode(result.body));
      EXPECT_EQ(saved, *imaging::encode_jpeg(*rgb, 75));
    }
  }
}

TEST_F(AssetItems, WorkingFolderIsClearedAtStartAndKeptAfterAFailure) {
  AssetGenerationInput in = input();
  in.item_id = "a/b:c.";
  // Stands for what an earlier failed run of the same item left behind.
  write_text_file(work_folder("a_b_c") / "stale.png", "old");
  sim_->script(json::Value{{"route", "generate.sync"}, {"status", 502}, {"json", {{"detail", "上游故障"}}}});
  auto failed = generate(in);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(fs::is_directory(work_folder("a_b_c")));
  // The call failed, so its folder is kept, but the stale file is gone: the clearing belongs to
  // the start of a run, not to its end.
  EXPECT_FALSE(fs::exists(work_folder("a_b_c") / "stale.png"));

  // An id of dots alone is trimmed to nothing and falls back to "asset-item", a folder different
  // from the one the failure left.
  in.item_id = "...";
  ASSERT_TRUE(generate(in).has_value());
  EXPECT_FALSE(fs::exists(work_folder("asset-item")));
  EXPECT_TRUE(fs::is_directory(work_folder("a_b_c")));  // another item's folder is left alone
}

// Once the item has started, a refused generation is reported twice with the same text: as the
// returned error and in an item_failed event.
TEST_F(AssetItems, GenerationFailuresAreEventsAndErrors) {
  struct Case {
    std::string label;
    json::Value scenario;
    std::string error_part;
  } cases[] = {
      {"5xx", json::Value{{"route", "generate.sync"}, {"status", 503}, {"json", {{"detail", "服务繁忙"}}}}, "服务繁忙"},
      {"balance", json::Value{{"route", "generate.sync"}, {"preset", "balance_exhausted"}}, "积分不足"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    forget_events();
    sim_->script(c.scenario);
    auto r = generate(input());
    ASSERT_FALSE(r.has_value());
    // Looks for the server's own words within the error, whatever text surrounds them.
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    const auto events = item_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["type"], "item_failed");
    EXPECT_EQ(events[1]["status"], "failed");
    EXPECT_EQ(events[1]["progressText"], "生成失败");
    EXPECT_EQ(events[1]["errorMessage"], r.error());
    EXPECT_FALSE(fs::exists(out / "hero.png"));
  }
}

// Here the server has finished and charged before the download fails. The call therefore returns a
// reply and not an error, so that the cost, the task id and the result's address are not lost with
// the local file.
TEST_F(AssetItems, AResultThatCannotBeFetchedKeepsTheCharge) {
  const std::string faults[] = {"status404", "reset_mid_body", "truncate"};
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault);
    forget_events();
    json::Value scenario{{"route", "files.get"}, {"path", "/results/*"}};
    // The 404 is an ordinary answer with a status and a text; the other two names are faults that
    // break the transfer itself.
    if (fault == "status404") {
      scenario["status"] = 404;
      scenario["text"] = "Not Found";
    } else {
      scenario["fault"] = fault;
    }
    sim_->script(scenario);
    auto reply = generate(input());
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ((*reply)["status"], "server_completed_local_failed");
    // An empty string, not null, tells that there is no local file.
    EXPECT_EQ((*reply)["outputPath"], "");
    EXPECT_TRUE((*reply)["creditsCost"].is_number());
    EXPECT_TRUE((*reply)["cloudTaskId"].is_string());
    EXPECT_NE((*reply)["serverResultUrl"].get<std::string>().find("/results/"), std::string::npos);
    EXPECT_FALSE((*reply)["errorMessage"].get<std::string>().empty());
    const auto events = item_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["progressText"], "服务端已生成，本地保存失败");
    EXPECT_EQ(events[1]["errorMessage"], (*reply)["errorMessage"]);
    EXPECT_EQ(events[1]["creditsCost"], (*reply)["creditsCost"]);
    EXPECT_TRUE(fs::is_directory(work_folder("item-1")));
  }
}

TEST_F(AssetItems, LocalFailuresSendNothingOrKeepTheOutput) {
  // A missing or folder reference: an event, and nothing is sent.
  for (const std::string& missing :
       {(tc.dir.path() / "nope.png").string(), tc.dir.path().string(), ref2.string() + std::string("\0x", 2)}) {
    forget_events();
    AssetGenerationInput in = input();
    // The usable ref1 comes first, so the whole list must be checked before anything is sent. The
    // third case is ref2's path with a zero byte and "x" after it: cut at the zero byte it would
    // name an existing file, and the item would run with a path nobody gave.
    in.references = {ref1.string(), missing};
    auto r = generate(in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "参考图不存在：" + missing);
    const auto events = item_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["type"], "item_failed");
    EXPECT_EQ(events[1]["progressText"], "参考图缺失");
    EXPECT_EQ(events[1]["errorMessage"], r.error());
  }
  // Read once after the three cases, so it covers them together: neither an upload nor a
  // generation went out.
  EXPECT_TRUE(sim_->log().empty());

  // Blank keys fail before any event.
  forget_events();
  AssetGenerationInput blank = input();
  blank.prompt = " ";
  EXPECT_EQ(generate(blank).error(), "资产任务缺少 prompt");
  EXPECT_TRUE(item_events().empty());

  // An output folder that cannot be made, and a root output.
  write_text_file(tc.dir.path() / "plain-file", "x");
  AssetGenerationInput under_file = input();
  // The parent of the output is a regular file, so making the folder fails with the system's
  // ENOTDIR, number 20 on Linux.
  under_file.output = (tc.dir.path() / "plain-file" / "o.png").string();
  EXPECT_EQ(generate(under_file).error(), "创建输出目录失败: Not a directory (os error 20)");
  AssetGenerationInput with_nul = input();
  // The explicit length 7 keeps the leading zero byte. Passed on as a C string, the parent path
  // would end at "a.png" and a folder of that name would be made; the check two lines on rules
  // this out.
  with_nul.output = (out / "a.png").string() + std::string("\0/b.png", 7);
  EXPECT_EQ(generate(with_nul).error(), "创建输出目录失败: Invalid argument (os error 22)");
  EXPECT_FALSE(fs::exists(out / "a.png"));
  AssetGenerationInput root = input();
  root.output = "/";
  EXPECT_EQ(generate(root).error(), "输出路径没有父目录");

  // A result that is no image under ".jpg": the conversion fails and the earlier output stays.
  sim_->script(json::Value{{"route", "files.get"}, {"path", "/results/*"}, {"text", "not an image"}});
  AssetGenerationInput jpeg = input();
  jpeg.output = (out / "kept.jpg").string();
  // Puts a file at the target, to show that the conversion is finished before the target is
  // touched.
  write_text_file(out / "kept.jpg", "earlier");
  auto bad = generate(jpeg);
  ASSERT_FALSE(bad.has_value());
  // Compares the beginning alone; the decoder's own reason follows it.
  EXPECT_EQ(bad.error().rfind("生成结果转 JPEG 失败: ", 0), 0u) << bad.error();
  EXPECT_EQ(read_text_file(out / "kept.jpg"), "earlier");
  EXPECT_TRUE(fs::is_directory(work_folder("item-1")));
}

TEST_F(AssetItems, ItemsAtOnceStartHalfASecondApart) {
  std::vector<std::future<Result<json::Value>>> running;
  // Taken before the first item is launched, so the measured times cannot come out too short.
  const auto asked = std::chrono::steady_clock::now();
  for (int i = 0; i < 6; ++i) {
    AssetGenerationInput in = input();
    in.item_id = "item-" + std::to_string(i);
    in.output = (out / ("o" + std::to_string(i) + ".png")).string();
    // A strand for each item lets the six calls overlap on the shared runtime, and use_future
    // hands their results to this thread.
    running.push_back(boost::asio::co_spawn(boost::asio::make_strand(tc.runtime.executor()),
                                            asset_batch::generate_asset_batch_item(tc.core, std::move(in)),
                                            boost::asio::use_future));
  }
  std::vector<std::chrono::steady_clock::duration> done;
  // Waits in launch order, so an item that ended early is noted late, which can only lengthen its
  // time.
  for (auto& f : running) {
    auto r = f.get();
    done.push_back(std::chrono::steady_clock::now() - asked);
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  EXPECT_EQ(sim_->wait_for({{"route", "generate.sync"}}, 6).size(), 6u);
  // Lower bounds only, which a slow machine can only make longer: starts are granted 500 ms apart, so the k-th
  // item to end (each seen ending no sooner than it did) cannot end before k intervals have passed.
  std::sort(done.begin(), done.end());
  // For six items the bounds are 0, 500, 1000, 1500, 2000 and 2500 ms. Sorting first makes k the
  // rank by end time, since the items may finish in an order other than their launch.
  for (std::size_t k = 0; k < done.size(); ++k) {
    EXPECT_GE(done[k], std::chrono::milliseconds(500 * static_cast<long>(k))) << k;
  }
}

}  // namespace
}  // namespace marlix
