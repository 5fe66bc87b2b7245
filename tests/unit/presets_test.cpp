// Official presets: the table, the step resolver in full, the single-frame step log, and the pipeline against the
// simulator on both routes, with the first step's result feeding the second.
#include <gtest/gtest.h>

#include "backends_fixture.hpp"
#include "generation_client/official_pipeline.hpp"
#include "generation_client/official_presets.hpp"
#include "generation_client/single_frame_step_log.hpp"
#include "image_fixtures.hpp"

namespace marlix {
namespace {

namespace fs = std::filesystem;
using testing::log_header;

// The one text a user sees when a step fails, whatever the cause. The cause itself goes into the
// step log, so the failure cases below check both places.
const std::string kFailure = "澜影特调-服装精修Pro处理失败，请重试或导出诊断包联系支持";

// 64-bit FNV-1a: XOR the byte in, then multiply, with the unsigned product wrapping on purpose.
// Reading bytes as unsigned char matters for the non-ASCII text in the prompts; a signed char
// would be sign-extended before the XOR and give another hash.
std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325u;
  for (const unsigned char c : bytes) h = (h ^ c) * 0x100000001b3u;
  return h;
}

// Splits at blank lines. For "a\n\nb" the first find gives 1, so "a" is taken and at moves to 3;
// the next find gives npos, substr clamps the length to the end, and "b" is the last piece. A text
// without a blank line comes back as one paragraph.
std::vector<std::string> paragraphs(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t at = 0;;) {
    const auto next = text.find("\n\n", at);
    out.emplace_back(text.substr(at, next - at));
    if (next == std::string_view::npos) return out;
    at = next + 2;
  }
}

TEST(OfficialPresets, TheBuiltInApparelRetouch) {
  ASSERT_EQ(official_pipelines().size(), 1u);
  const OfficialPipeline& p = official_pipelines()[0];
  EXPECT_EQ(p.id, "marlix_apparel_refine_pro");
  EXPECT_EQ(p.name, "澜影特调-服装精修Pro");
  ASSERT_EQ(p.steps.size(), 2u);
  const OfficialPipelineStep& one = p.steps[0];
  const OfficialPipelineStep& two = p.steps[1];
  EXPECT_EQ(one.name, "服装优化");
  EXPECT_EQ(two.name, "成片精修");
  EXPECT_EQ(one.aspect_ratio, "1:1");
  EXPECT_EQ(two.aspect_ratio, "1:1");
  // The steps differ in all three flags: the first works from the photo alone, the second takes
  // the first one's output and the run's photo and uses the other model family.
  EXPECT_FALSE(one.use_banana_model || one.chain_previous_output || one.attach_run_image);
  EXPECT_TRUE(two.use_banana_model && two.chain_previous_output && two.attach_run_image);

  // Sizes are in bytes, not characters: the em dash in the second prompt counts as three.
  EXPECT_EQ(one.prompt.size(), 1588u);
  EXPECT_EQ(two.prompt.size(), 1955u);
  const auto a = paragraphs(one.prompt);
  const auto b = paragraphs(two.prompt);
  ASSERT_EQ(a.size(), 3u);
  ASSERT_EQ(b.size(), 6u);
  // rfind with position 0 can match at the start only, so a result of 0 means that the paragraph
  // begins with this text.
  EXPECT_EQ(a[0].rfind("Professional flat wall-hanging e-commerce apparel photography of a single garment.", 0), 0u);
  EXPECT_EQ(a[1].rfind("Crucial instructions: ", 0), 0u);
  EXPECT_EQ(a[2].rfind("Strictly avoid: Absolutely NO ghost mannequin effect", 0), 0u);
  EXPECT_NE(a[2].find("or any color unification between garment and background."), std::string::npos);
  EXPECT_EQ(b[0].rfind("Completely repaint the garment surface in Image 1.", 0), 0u);
  EXPECT_EQ(b[1].rfind("Image 1 (shape template): ", 0), 0u);
  EXPECT_EQ(b[2].rfind("Image 2 (fabric source): ", 0), 0u);
  EXPECT_EQ(b[3].rfind("Process: ", 0), 0u);
  EXPECT_NE(b[4].find("Copy the color exactly as-is — do not \"correct\" or \"enrich\" it. Measure by:"),
            std::string::npos);
  const std::string_view end = "Produce sharp edges against #FFFFFF pure white background.";
  EXPECT_EQ(b[5].substr(b[5].size() - end.size()), end);
  // Byte for byte: any edit of a prompt changes these.
  EXPECT_EQ(fnv1a64(one.prompt), 0x5ca89ab38b8927f6u);
  EXPECT_EQ(fnv1a64(two.prompt), 0xf7cca2fed4a65e4bu);
  // Stray line ends would pass unseen when reading the table. Three newlines in a row, for
  // example, would make the following paragraph begin with a newline and break the prefix checks
  // above.
  for (const auto& text : {one.prompt, two.prompt}) {
    EXPECT_NE(text.back(), '\n');
    EXPECT_EQ(text.find('\r'), std::string_view::npos);
    EXPECT_EQ(text.find("\n\n\n"), std::string_view::npos);
  }

  // The id is trimmed, including the ideographic space U+3000, but its case must match. The result
  // points at the table's own entry, so comparing addresses is enough.
  EXPECT_EQ(find_official_pipeline(" marlix_apparel_refine_pro\t\u3000"), &p);
  for (const char* id : {"MARLIX_APPAREL_REFINE_PRO", "marlix_apparel_refine", "", " "}) {
    EXPECT_EQ(find_official_pipeline(id), nullptr) << id;
  }
}

TEST(OfficialPresets, EveryBackendResolvesForBothKindsOfStep) {
  const OfficialPipeline& p = official_pipelines()[0];
  const std::string unavailable = "澜影特调-服装精修Pro 当前暂不可用，请切换到支持该方案的生成后端后重试。";
  const std::string none = "澜影特调-服装精修Pro 需要明确的当前生图后端，请重新选择生成后端后重试。";
  // The text quotes the selection after trimming: " dbgoc " is reported as `dbgoc`.
  auto unsupported = [](const char* b) {
    return std::string("澜影特调-服装精修Pro 暂不支持当前生图后端 `") + b + "`，请切换到支持该管线的后端后重试。";
  };
  // Three kinds of refusal are kept apart: no selection at all, a backend that is known but cannot
  // run this step, and one that is not supported. "xais" shows the second kind, failing for step 1
  // while step 2 resolves. The spellings "521AI", "521ai" and "ai521" all lead to "521.VE", yet
  // "521.ve" and "XAIS" are refused, so letter case is not ignored in general.
  struct Case {
    const char* selected;
    std::string step1;  // "backend model" or the error
    std::string step2;
  } cases[] = {
      {"", none, none},
      {" \t", none, none},
      {"xais", unavailable, "xais Nano_Banana_2_4K_0"},
      {" xais ", unavailable, "xais Nano_Banana_2_4K_0"},
      {"xais_async", unavailable, "xais_async Nano_Banana_2_4K_0"},
      {"521.VE", "521.VE gpt-image-2-4K", "521.VE Banana2-4k-1-1"},
      {"521AI", "521.VE gpt-image-2-4K", "521.VE Banana2-4k-1-1"},
      {"521ai", "521.VE gpt-image-2-4K", "521.VE Banana2-4k-1-1"},
      {"ai521", "521.VE gpt-image-2-4K", "521.VE Banana2-4k-1-1"},
      {"  ai521  ", "521.VE gpt-image-2-4K", "521.VE Banana2-4k-1-1"},
      {"ai521_async", "ai521_async gpt-image-2-4K", "ai521_async Banana2-4k-1-1"},
      {"dbgoc_async", "dbgoc_async gpt-image-2-4K", "dbgoc_async Banana2-4k-1-1"},
      {"marlix_preview", unsupported("marlix_preview"), unsupported("marlix_preview")},
      {"澜影预览", unsupported("澜影预览"), unsupported("澜影预览")},
      {"XAIS", unsupported("XAIS"), unsupported("XAIS")},
      {"521.ve", unsupported("521.ve"), unsupported("521.ve")},
      {" dbgoc ", unsupported("dbgoc"), unsupported("dbgoc")},
      {"seedance2", unsupported("seedance2"), unsupported("seedance2")},
  };
  for (const auto& c : cases) {
    for (int i = 0; i < 2; ++i) {
      const auto r = resolve_step_backend(p, p.steps[i], c.selected);
      const std::string got = r ? r->backend + " " + r->model : r.error();
      EXPECT_EQ(got, i == 0 ? c.step1 : c.step2) << "[" << c.selected << "] step " << i + 1;
    }
  }
  // A resolved step carries everything needed to run it: the name, prompt, ratio and flags are
  // copied from the table next to the chosen backend and model.
  const auto step2 = resolve_step_backend(p, p.steps[1], "521.VE");
  ASSERT_TRUE(step2.has_value());
  EXPECT_EQ(step2->name, "成片精修");
  EXPECT_EQ(step2->prompt, p.steps[1].prompt);
  EXPECT_EQ(step2->aspect_ratio, "1:1");
  EXPECT_TRUE(step2->chain_previous_output && step2->attach_run_image);
}

// The status sets the level of the entry: "error" and "warning" keep their names, and "start" is
// logged as "info". The entry is written with or without a window; the event needs one.
TEST(OfficialPresets, TheStepLogWritesAnEntryAndAnEvent) {
  testing::RecordingDiagnostics diagnostics;
  testing::RecordingHost window;
  log_single_frame_step(diagnostics, &window, "single-task-1", "trace-1", "official_pipeline_step", "error", "失败",
                        json::Value::parse(R"({"step":1})"));
  log_single_frame_step(diagnostics, &window, "t", "r", "s", "warning", "w", json::Value::object());
  log_single_frame_step(diagnostics, nullptr, "t", "r", "s", "start", "m", json::Value::object());
  const auto entries = diagnostics.entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].level, "error");
  EXPECT_EQ(entries[1].level, "warning");
  EXPECT_EQ(entries[2].level, "info");
  EXPECT_EQ(entries[0].event, "single_frame_step");
  EXPECT_EQ(entries[0].message, "失败");
  EXPECT_EQ(entries[0].details.dump(),
            R"({"details":{"step":1},"status":"error","step":"official_pipeline_step","task_id":"single-task-1",)"
            R"("trace_id":"trace-1"})");
  const auto events = window.events();
  ASSERT_EQ(events.size(), 2u);  // none without a window
  EXPECT_EQ(events[0].first, "single-frame-event");
  // Two states travel in the event: stepStatus is that of the step, while status stays
  // "generating" even though the step failed. The error text appears both as message and as
  // errorMessage.
  EXPECT_EQ(events[0].second,
            R"({"errorMessage":"失败","message":"失败","status":"generating","step":"official_pipeline_step",)"
            R"("stepStatus":"error","taskId":"single-task-1","traceId":"trace-1","type":"task_log"})");
  // A warning has a message but no error text, so errorMessage reads as null.
  EXPECT_EQ(json::Value::parse(events[1].second)["errorMessage"], nullptr);
}

// Runs the whole pipeline against the simulator. A test builds a run with run_of, passes it to
// pipeline, then compares the outcome with the requests the simulator logged and with the step log
// and window events.
class OfficialPipelineTest : public testing::DirectRouteTest {
 protected:
  // The base set-up has to come first, since the simulator used here is taken from it. The zero
  // times keep the simulated generation from slowing the tests.
  void SetUp() override {
    DirectRouteTest::SetUp();
    sim_->config(json::Value{{"generation_ms", 0}, {"async_task_ms", 0}});
    photo = write_file("shirt.png", testing::flat_png(48, 64, 3));
  }
  // Tests vary the backend alone. The run borrows the client and the window from the fixture by
  // pointer, so both must outlive it. Results are expected in out under the name of the input
  // file.
  OfficialPipelineRun run_of(std::string backend) {
    OfficialPipelineRun r;
    r.client = &client;
    r.window = &tc.host;
    r.task_id = "single-task-1";
    r.trace_id = "trace-1";
    r.selected_backend = std::move(backend);
    r.cloud_server = sim_->url();
    r.token = testing::kDemoToken;
    r.staging_dir = out.string();
    r.input_path = photo.string();
    return r;
  }
  // As the single-frame run does: the remembered address goes in, a fresh upload is remembered.
  GenerationOutcome pipeline(OfficialPipelineRun r) {
    r.main_image_url = main_image_url;
    auto outcome =
        run(run_official_pipeline(tc.core.generation_services(), diagnostics, official_pipelines()[0], std::move(r)));
    // Replaced only when the outcome reports an address; a run that reports none leaves the
    // remembered one in place.
    if (outcome.uploaded.input_url) main_image_url = outcome.uploaded.input_url;
    return outcome;
  }
  std::vector<json::Value> step_log() const {
    std::vector<json::Value> found;
    for (const auto& e : diagnostics.named("single_frame_step")) found.push_back(e.details);
    return found;
  }
  // The host records other events too, so the name is checked before the payload is parsed; what
  // remains are the step messages in the order they were sent.
  std::vector<std::string> step_events() const {
    std::vector<std::string> found;
    for (const auto& [name, payload] : tc.host.events()) {
      if (name == "single-frame-event") found.push_back(json::Value::parse(payload)["message"].get<std::string>());
    }
    return found;
  }
  json::Value task(const std::string& id) { return sim_->control("GET", "/__sim/tasks/" + id); }

  fs::path photo;
  // Empty at the start of a test, so the first run has to upload the photo.
  std::optional<std::string> main_image_url;
};

TEST_F(OfficialPipelineTest, OnTheServerRouteTheFirstResultFeedsTheSecondRequest) {
  const GenerationOutcome outcome = pipeline(run_of(" 521.VE "));
  ASSERT_TRUE(outcome.saved) << outcome.message;
  EXPECT_EQ(outcome.message, "已保存: shirt.png");
  EXPECT_EQ(outcome.saved_path, out / "shirt.png");
  EXPECT_EQ(outcome.task_id, "task_2");  // the last step's task, credits and address only
  EXPECT_EQ(outcome.credits_cost, 2.0);

  const auto tasks = sim_->log({{"route", "generate.sync"}});
  ASSERT_EQ(tasks.size(), 2u);
  const json::Value first = tasks[0]["json"];
  const json::Value second = tasks[1]["json"];
  EXPECT_EQ(first["backend"], "521.VE");
  EXPECT_EQ(first["model"], "gpt-image-2-4K");
  EXPECT_EQ(first["prompt"], official_pipelines()[0].steps[0].prompt);
  EXPECT_EQ(first["aspect_ratio"], "1:1");
  EXPECT_EQ(first["input_asset_ids"], json::Value::parse(R"(["A1"])"));
  EXPECT_EQ(second["model"], "Banana2-4k-1-1");
  EXPECT_EQ(second["prompt"], official_pipelines()[0].steps[1].prompt);
  // A1 is the photo as step 1 stored it. Step 2 sends A2, the result of step 1, and then A3, the
  // photo again. The order matters, because the second prompt speaks of Image 1 as the shape
  // template and Image 2 as the fabric source.
  EXPECT_EQ(second["input_asset_ids"], json::Value::parse(R"(["A2","A3"])"));
  EXPECT_LT(tasks[0]["seq"].get<long>(), tasks[1]["seq"].get<long>());

  // Step 2's main image is step 1's result, fetched back and stored again; its reference is the photo.
  const auto uploads = sim_->log({{"route", "media.upload"}});
  ASSERT_EQ(uploads.size(), 3u);
  const std::string step1_result = task("task_1")["result_url"].get<std::string>();
  const auto fetched = sim_->log({{"route", "files.get"}});
  // At least two fetches are needed: the result of step 1 as input for step 2, and the final
  // picture that is saved.
  ASSERT_GE(fetched.size(), 2u);
  // The simulator logs the path alone, so its files origin is put in front before comparing with
  // the full result address.
  EXPECT_EQ(sim_->origin("files") + fetched[0]["path"].get<std::string>(), step1_result);
  // The hashes show which picture went up: the second upload differs from the photo, the third is
  // the photo byte for byte.
  EXPECT_NE(uploads[1]["parts"][1]["sha256"], uploads[0]["parts"][1]["sha256"]);
  EXPECT_EQ(uploads[2]["parts"][1]["sha256"], uploads[0]["parts"][1]["sha256"]);
  // The run remembers the address of the photo's upload made by step 1.
  ASSERT_TRUE(main_image_url.has_value());
  // The photo was stored twice, as the first and the third upload; the remembered address must be
  // that of the first.
  EXPECT_NE(main_image_url->find("/media/1/"), std::string::npos) << *main_image_url;

  EXPECT_EQ(step_events(), (std::vector<std::string>{"正在优化服装商品图", "精修准备已完成", "正在生成精修结果"}));
  const auto log = step_log();
  // The first entry names the resolved backend and model, so the log tells what " 521.VE " became.
  // The success entry holds just the pipeline and the step.
  EXPECT_EQ(log[0]["details"].dump(),
            R"({"aspect_ratio":"1:1","backend":"521.VE","model":"gpt-image-2-4K","pipeline_id":)"
            R"("marlix_apparel_refine_pro","pipeline_name":"澜影特调-服装精修Pro","step":1})");
  EXPECT_EQ(log[1]["details"].dump(), R"({"pipeline_id":"marlix_apparel_refine_pro","step":1})");
  EXPECT_EQ(log[1]["status"], "success");
  EXPECT_EQ(log[2]["details"]["step"], 2);
  // Both steps run in refine mode.
  const auto lines = sidecar_messages();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "shirt.png 正在应用精修策略"), lines.end());
}

TEST_F(OfficialPipelineTest, OnTheDirectRouteStepOneUsesTheClientAndStepTwoTheDispatcher) {
  const GenerationOutcome outcome = pipeline(run_of("ai521_async"));
  ASSERT_TRUE(outcome.saved) << outcome.message;
  EXPECT_EQ(outcome.message, "已保存: shirt.png");
  // On this route there is no server task to report, so id, cost and address stay empty although
  // the picture was saved.
  EXPECT_FALSE(outcome.task_id || outcome.credits_cost || outcome.result_url);

  const auto submits = sim_->log({{"route", "ai521.submit"}});
  ASSERT_EQ(submits.size(), 2u);
  const json::Value first = submits[0]["json"];
  const json::Value second = submits[1]["json"];
  ASSERT_TRUE(main_image_url.has_value());
  EXPECT_EQ(first["model"], "gpt-image-2-4K");
  EXPECT_EQ(first["prompt"], official_pipelines()[0].steps[0].prompt);
  EXPECT_EQ(first["image_urls"], json::Value::array({*main_image_url}));
  const std::string step1_result = task("ai521-1")["result_url"].get<std::string>();
  EXPECT_EQ(second["model"], "Banana2-4k-1-1");
  // Here images travel as addresses. The result address of step 1 goes straight into the second
  // request, ahead of the photo, without being stored again first.
  EXPECT_EQ(second["image_urls"], json::Value::array({step1_result, *main_image_url}));
  // One upload: the photo, by step 1; step 2 reuses the remembered address.
  EXPECT_EQ(sim_->log({{"route", "toapis.upload"}}).size(), 1u);
  EXPECT_TRUE(sim_->log({{"route", "generate.sync"}}).empty());
  EXPECT_EQ(step_events(), (std::vector<std::string>{"正在优化服装商品图", "精修准备已完成", "正在生成精修结果"}));
}

// Three failures in turn: before any request, at the first request, and after the last generation.
// The outcome has the same text each time, so the step log is what tells them apart.
TEST_F(OfficialPipelineTest, FailuresEndThePipelineWithOneTextAndLogTheCause) {
  // A backend that cannot run step 1: nothing is sent.
  auto xais = pipeline(run_of("xais"));
  EXPECT_EQ(xais.message, kFailure);
  EXPECT_FALSE(xais.saved || xais.saved_path || xais.task_id || xais.credits_cost || xais.result_url);
  EXPECT_TRUE(sim_->log().empty());
  // The backend was refused before it resolved, so the entry gives the user's selection as
  // selected_backend instead of a backend and model.
  EXPECT_EQ(step_log().back().dump(),
            R"({"details":{"error":"澜影特调-服装精修Pro 当前暂不可用，请切换到支持该方案的生成后端后重试。",)"
            R"("pipeline_id":"marlix_apparel_refine_pro","selected_backend":"xais","step":1},"status":"error",)"
            R"("step":"official_pipeline_step","task_id":"single-task-1","trace_id":"trace-1"})");
  EXPECT_EQ(diagnostics.named("single_frame_step").back().level, "error");

  // Step 1 refused by the server.
  sim_->script(json::Value::parse(R"({"route":"generate.sync","status":500,"json":{"detail":"busy"}})"));
  auto refused = pipeline(run_of("521.VE"));
  EXPECT_EQ(refused.message, kFailure);
  // This step did resolve, so the entry names the backend and model along with the server's detail
  // text and the HTTP status.
  const auto step1 = step_log().back()["details"];
  EXPECT_EQ(step1["step"], 1);
  EXPECT_EQ(step1["backend"], "521.VE");
  EXPECT_EQ(step1["model"], "gpt-image-2-4K");
  EXPECT_EQ(step1["error"], "备用生图失败：busy（HTTP 500）");

  // The last step's download fails: no task, credits or address come back.
  reset_sim();
  sim_->config(json::Value{{"generation_ms", 0}});
  // Without this the run could reuse a photo address from before the simulator was reset.
  main_image_url.reset();
  // The two rules are used up in order. The first lets step 2 fetch the result of step 1 normally;
  // the second answers the next fetch, that of the final picture, with 404. With the 404 rule
  // alone, the pipeline would already fail while preparing step 2.
  sim_->script(json::Value::parse(R"([{"route":"files.get","path":"/results/*","note":"step 2 fetches step 1"},
      {"route":"files.get","path":"/results/*","status":404,"text":"gone"}])"));
  auto lost = pipeline(run_of("521.VE"));
  EXPECT_EQ(lost.message, kFailure);
  EXPECT_FALSE(lost.saved || lost.saved_path || lost.task_id || lost.credits_cost || lost.result_url);
  const auto last = step_log().back()["details"];
  EXPECT_EQ(last["step"], 2);
  EXPECT_EQ(last["model"], "Banana2-4k-1-1");
  EXPECT_EQ(last["error"], "服务端已生成，但客户端下载或保存结果失败: 下载结果失败: HTTP 404 Not Found");
  // Both generations were requested, so the failure lies in the download; the outcome still gives
  // no task or credits of the finished second step.
  EXPECT_EQ(sim_->log({{"route", "generate.sync"}}).size(), 2u);

  // A pipeline without steps has its own text, not the general failure text, because no step ran
  // that could have failed.
  const OfficialPipeline empty{"x", "空", {}};
  EXPECT_EQ(run(run_official_pipeline(tc.core.generation_services(), diagnostics, empty, run_of("521.VE"))).message,
            "官方特调管线没有可执行步骤");
}

}  // namespace
}  // namespace marlix
