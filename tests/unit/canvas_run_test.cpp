// The node run end to end against the simulator: both routes, the bodies and uploads, the reply, the recorded
// document, every failure, preparation errors that leave everything untouched, and runs racing page saves.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <future>
#include <regex>

#include "await.hpp"
#include "canvas/commands.hpp"
#include "canvas/ids.hpp"
#include "canvas/store.hpp"
#include "canvas/validation.hpp"
#include "canvas_run/run.hpp"
#include "diagnostics/diagnostics.hpp"
#include "diagnostics_fixture.hpp"
#include "image_fixtures.hpp"
#include "imaging/image.hpp"
#include "json/reader.hpp"
#include "server_generation/submit.hpp"
#include "sim.hpp"
#include "support/base64.hpp"
#include "test_core.hpp"
#include "upload/prepare.hpp"

namespace marlix::canvas_run {
namespace {

namespace fs = std::filesystem;
using testing::read_text_file;
using testing::write_text_file;

// Runs canvas nodes through canvas_run_node and checks the reply, the requests sent and the
// document left on disk. A fixture test stores a document built by doc_text, runs a node with
// input(), then reads the simulator's log through task_body or uploads and the saved node through
// stored_node. The simulator is shared by the suite and reset before each test; inside a test its
// log grows until clear_log. A preparation error is the Result's own error, while a run that fails
// later still returns a reply, with success false. The last test uses its own core and no
// simulator.
struct N {
  std::string id;
  std::string kind;
  json::Value params = json::Value::object();
};

// Writes the document as the JSON text a page would save. Edges are "node.port>node.port", cut at
// the first > and at the first dot of each half, and get the ids e0, e1 and on in list order.
std::string doc_text(const std::string& id, const std::vector<N>& nodes, const std::vector<std::string>& edges,
                     const std::string& title = "t") {
  json::Value doc{{"v", "marlix-canvas.v0"}, {"id", id}, {"title", title}};
  doc["nodes"] = json::Value::array();
  for (const auto& n : nodes) {
    doc["nodes"].push_back({{"id", n.id}, {"kind", n.kind}, {"params", n.params}, {"position", {{"x", 0}, {"y", 0}}}});
  }
  doc["edges"] = json::Value::array();
  int k = 0;
  for (const auto& e : edges) {
    const auto arrow = e.find('>');
    const auto end = [](const std::string& s) {
      const auto dot = s.find('.');
      return json::Value{{"node", s.substr(0, dot)}, {"port", s.substr(dot + 1)}};
    };
    doc["edges"].push_back(
        {{"id", "e" + std::to_string(k++)}, {"from", end(e.substr(0, arrow))}, {"to", end(e.substr(arrow + 1))}});
  }
  return doc.dump();
}

// gtest builds a new fixture object for each test, so tc and its data folder start fresh, while
// the static simulator is started once for the suite.
class CanvasRunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sim_ = new testing::Sim(); }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  void SetUp() override {
    sim_->reset();
    sim_->config(json::Value{{"generation_ms", 0}});
    dir = *canvas::canvas_data_dir(tc.core.settings.dirs);
  }
  void store(const std::string& text) {
    const auto saved = canvas::save_canvas_document(tc.core.canvas_locks, dir, text, "2026-01-01T00:00:00Z");
    ASSERT_TRUE(saved.has_value()) << saved.error();
  }
  // The address ends in three extra slashes, so the runs in this suite also show that trailing
  // slashes do no harm.
  canvas::CanvasRunInput input(const std::string& canvas, const std::string& node, std::string backend = "xais") {
    return {canvas,      node, std::move(backend), "gpt-image-2", "1:1", sim_->url() + "///", testing::kDemoToken,
            std::nullopt};
  }
  Result<json::Value> run(canvas::CanvasRunInput in) {
    return testing::run_awaitable(tc.runtime, canvas_run_node(tc.core, std::move(in)));
  }
  // Parses the file anew, so a test sees what was saved. Returns the node's params, not the whole
  // node, and a null value when no node has the id.
  json::Value stored_node(const std::string& canvas, const std::string& node) {
    auto doc = canvas::parse_canvas_document(*canvas::read_canvas_doc_text(dir, canvas));
    EXPECT_TRUE(doc.has_value()) << doc.error();
    for (const auto& n : doc->nodes) {
      if (n.id == node) return n.params;
    }
    return {};
  }
  fs::path image(const std::string& name, int w, int h) {
    const fs::path p = tc.dir.path() / name;
    write_text_file(p, testing::flat_png(w, h, 4));
    return p;
  }
  json::Value task_body() {
    const auto entry = sim_->wait_for({{"route", "generate.sync"}, {"done", "1"}}).back();
    return entry["json"];
  }
  json::Value uploads() { return sim_->log({{"route", "media.upload"}}); }

  testing::TestCore tc;
  fs::path dir;
  static testing::Sim* sim_;
};
testing::Sim* CanvasRunTest::sim_ = nullptr;

TEST_F(CanvasRunTest, APlainTextToImageNodeGoesThroughTheGatewayRoute) {
  store(doc_text("gw",
                 {{"t", "text", {{"text", "一只猫"}}},
                  {"g", "text_to_image", {{"quality", "high"}, {"run_status", "running"}}},
                  {"r", "result"}},
                 {"t.text>g.prompt", "g.image>r.image"}));
  const auto reply = run(input("gw", "g"));
  ASSERT_TRUE(reply.has_value()) << reply.error();
  const auto& v = *reply;
  // The first 40 characters end at the opening quote of the message, so this pins the order of the
  // leading keys in the written text; the list below pins all seven.
  EXPECT_EQ(json::Value(v).dump().substr(0, 40), R"({"nodeId":"g","success":true,"message":")");
  const std::vector<std::string> keys{"nodeId",    "success",     "message",    "resultPath",
                                      "resultUrl", "cloudTaskId", "creditsCost"};
  std::vector<std::string> got;
  for (auto it = v.begin(); it != v.end(); ++it) got.push_back(it.key());
  EXPECT_EQ(got, keys);
  // This message tells the routes apart: the asset route below replies 生成完成 instead.
  EXPECT_EQ(v["message"], "已保存: text-to-image.png");
  const fs::path result = v["resultPath"].get<std::string>();
  // The path is results, canvas id, a numbered folder, file; the number depends on the clock, so
  // the check goes two parents up.
  EXPECT_EQ(result.parent_path().parent_path(), dir / "results" / "gw");
  EXPECT_TRUE(fs::is_regular_file(result));
  EXPECT_EQ(v["creditsCost"], 2.0);
  const auto body = task_body();
  EXPECT_EQ(body["prompt"], "一只猫");
  EXPECT_EQ(body["quality"], "high");
  EXPECT_EQ(body["input_asset_ids"], json::Value::array());
  EXPECT_EQ(testing::log_header(sim_->log({{"route", "generate.sync"}})[0], "authorization"),
            std::string("Bearer ") + testing::kDemoToken);

  const auto p = stored_node("gw", "g");
  EXPECT_EQ(p["run_status"], "succeeded");
  EXPECT_EQ(p["result_path"], v["resultPath"]);
  EXPECT_EQ(p["cloud_task_id"], v["cloudTaskId"]);
  EXPECT_EQ(p["result_history"].size(), 1u);
  EXPECT_EQ(stored_node("gw", "r")["source_node_id"], "g");
  // The whole file is searched as text, so the token would be found under any key of any node.
  const auto text = read_text_file(dir / "gw.json");
  EXPECT_EQ(text.find(testing::kDemoToken), std::string::npos) << "the token never reaches the document";
}

TEST_F(CanvasRunTest, TheAssetRouteUploadsMaterialsMaskLastAndSendsOneTask) {
  // A remote main image, a local reference, and a mask that matches the main image.
  const std::string main_png = testing::flat_png(40, 30, 3);
  const std::string main_url =
      sim_->file(json::Value{{"path", "/m/main.png"}, {"base64", base64::encode(main_png)}})["url"].get<std::string>();
  const fs::path ref = image("ref.png", 8, 8);
  const fs::path mask = image("mask.png", 40, 30);
  store(doc_text("asset",
                 {{"img", "image_input", {{"src", main_url}}},
                  {"ref", "image_input", {{"src", ref.string()}}},
                  {"m", "mask_input", {{"src", mask.string()}}},
                  {"p", "inpaint", {{"prompt", "换成红色"}, {"moderation", 3}}}},
                 {"img.image>p.image", "ref.image>p.reference_1", "m.mask>p.mask"}));
  const auto reply = run(input("asset", "p", "521.VE"));
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ((*reply)["success"], true) << (*reply)["message"];
  EXPECT_EQ((*reply)["message"], "生成完成");

  const auto get = sim_->log({{"route", "files.get"}, {"path", "/m/main.png"}});
  ASSERT_EQ(get.size(), 1u);
  EXPECT_FALSE(testing::log_header(get[0], "authorization").has_value()) << "materials are fetched without the token";
  const auto up = uploads();
  ASSERT_EQ(up.size(), 3u);
  // The order is main image, reference, mask. The first part of an upload names its folder, the
  // second carries the file; the mask goes up as mask-aligned.png and not under its own name
  // mask.png.
  const std::vector<std::pair<std::string, std::string>> expected{
      {"originals", "main.png"}, {"originals", "ref.png"}, {"masks", "mask-aligned.png"}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(up[i]["parts"][0]["text"], expected[i].first);
    EXPECT_EQ(up[i]["parts"][1]["filename"], expected[i].second);
  }
  const auto body = task_body();
  const auto keys = sim_->log({{"route", "generate.sync"}})[0]["json_keys"][""];
  // The exact key set, so an added or dropped member fails the test. quality is among them
  // although the node has none: it is sent as null.
  EXPECT_EQ(keys, json::Value({"aspect_ratio", "backend", "execute", "input_asset_ids", "model", "moderation", "prompt",
                               "quality"}));
  EXPECT_EQ(body["backend"], "521.VE");
  EXPECT_EQ(body["moderation"], 3) << "copied as it stands";
  EXPECT_TRUE(body["quality"].is_null());
  EXPECT_EQ(body["execute"], true);
  EXPECT_EQ(body["input_asset_ids"].size(), 3u);
  // The constraint paragraph follows the node's prompt when a mask goes along; the gateway run
  // above, without a mask, sent its prompt bare.
  EXPECT_EQ(body["prompt"], "换成红色" + std::string(server_generation::kMaskConstraintParagraph));
  EXPECT_EQ(stored_node("asset", "p")["run_status"], "succeeded");

  // A mask of another size fails the run once the main image is uploaded; the document records it.
  sim_->clear_log();
  const fs::path small = image("small.png", 20, 30);
  store(doc_text("asset2",
                 {{"img", "image_input", {{"src", ref.string()}}},
                  {"m", "mask_input", {{"src", small.string()}}},
                  {"p", "inpaint", {{"prompt", "x"}}}},
                 {"img.image>p.image", "m.mask>p.mask"}));
  const auto refused = run(input("asset2", "p"));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ((*refused)["success"], false);
  EXPECT_EQ((*refused)["message"], "蒙版必须是与主图同尺寸的 PNG");
  // One upload and no task: the mask, 20 by 30 against a main image of 8 by 8, is refused after
  // the main image went up but before a task is sent.
  EXPECT_EQ(uploads().size(), 1u);
  EXPECT_TRUE(sim_->log({{"route", "generate.sync"}}).empty());
  EXPECT_EQ(stored_node("asset2", "p")["run_error"], "蒙版必须是与主图同尺寸的 PNG");

  // A main image too large to go up as it is: the mask goes up at the size the main image was prepared to.
  sim_->clear_log();
  const fs::path wide = tc.dir.path() / "wide.png";
  // Noise hardly compresses, so the file passes the size limit where a flat picture would stay
  // small. The ASSERT below guards that premise, without which the shrinking would not be tested.
  write_text_file(wide, testing::noise_png(4200, 900, 3, 80));
  ASSERT_GT(fs::file_size(wide), upload::kUploadSizeLimit);
  const fs::path wide_mask = image("wide-mask.png", 4200, 900);
  store(doc_text("asset3",
                 {{"img", "image_input", {{"src", wide.string()}}},
                  {"m", "mask_input", {{"src", wide_mask.string()}}},
                  {"p", "inpaint", {{"prompt", "x"}}}},
                 {"img.image>p.image", "m.mask>p.mask"}));
  const auto aligned = run(input("asset3", "p"));
  ASSERT_TRUE(aligned.has_value()) << aligned.error();
  EXPECT_EQ((*aligned)["success"], true) << (*aligned)["message"];
  const auto sent = uploads();
  ASSERT_EQ(sent.size(), 2u);
  // Finds the picture inside the raw multipart body by its PNG or JPEG signature. npos is the
  // largest value, so min takes the signature that is there, or the earlier of two; with neither,
  // decoding starts at 0 and the EXPECT reports the failure.
  const auto uploaded_size = [](const std::string& multipart) {
    auto at = std::min(multipart.find("\x89PNG"), multipart.find("\xFF\xD8\xFF"));
    auto img = imaging::decode(multipart.substr(at == std::string::npos ? 0 : at));
    EXPECT_TRUE(img.has_value()) << img.error();
    return img ? std::pair{img->width(), img->height()} : std::pair{0, 0};
  };
  const auto main_size = uploaded_size(sim_->request_body(sent[0]["seq"].get<long>()));
  EXPECT_LT(main_size.first, 4200) << "the main image was made smaller for the upload";
  EXPECT_EQ(uploaded_size(sim_->request_body(sent[1]["seq"].get<long>())), main_size);
}

TEST_F(CanvasRunTest, VideoAndOfficialSpecialNodes) {
  const fs::path still = image("still.png", 16, 16);
  // duration and enable_sound are texts here, "8" and "true", and must reach the task as the
  // number 8 and the boolean true. v2 sets neither and gets 5 and false.
  store(doc_text("vid",
                 {{"v", "video_generation", {{"prompt", "海浪"}, {"duration", "8"}, {"enable_sound", "true"}}},
                  {"img", "image_input", {{"src", still.string()}}},
                  {"v2", "video_generation", {{"prompt", "海浪"}}},
                  {"rv", "result"},
                  {"o", "official_special", {{"prompt", " "}}}},
                 {"v.video>rv.video", "img.image>v2.image", "img.image>o.image"}));
  // A video node does not use the run's backend: this name is accepted and the task goes to
  // seedance2. An image node is refused for a backend outside the supported ones, as the
  // preparation test shows.
  auto reply = run(input("vid", "v", "not-a-server-backend"));
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ((*reply)["success"], true) << (*reply)["message"];
  EXPECT_EQ(fs::path((*reply)["resultPath"].get<std::string>()).extension(), ".mp4");
  auto body = task_body();
  EXPECT_EQ(body["backend"], "seedance2");
  EXPECT_EQ(body["duration"], 8);
  EXPECT_EQ(body["enable_sound"], true);
  // The mode follows the image port: nothing is wired to v, so it is text2video with no assets; v2
  // has an image and becomes image2video with one.
  EXPECT_EQ(body["video_mode"], "text2video");
  EXPECT_EQ(body["input_asset_ids"], json::Value::array());
  EXPECT_EQ(stored_node("vid", "v")["media_kind"], "video");
  EXPECT_EQ(stored_node("vid", "rv")["media_kind"], "video");

  sim_->clear_log();
  reply = run(input("vid", "v2"));
  ASSERT_TRUE(reply.has_value());
  body = task_body();
  EXPECT_EQ(body["video_mode"], "image2video");
  EXPECT_EQ(body["duration"], 5);
  EXPECT_EQ(body["enable_sound"], false);
  EXPECT_EQ(body["input_asset_ids"].size(), 1u);

  sim_->clear_log();
  reply = run(input("vid", "o"));
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ((*reply)["success"], true) << (*reply)["message"];
  body = task_body();
  EXPECT_EQ(body["official_special_id"], "marlix_apparel_refine");
  EXPECT_EQ(body["prompt"], "") << "a blank prompt runs for an official special";
}

TEST_F(CanvasRunTest, ServerFailuresAreRecordedAsFailedRuns) {
  const fs::path ref = image("ref.png", 8, 8);
  // The reference has to be uploaded before the task is sent, which the connection check at the
  // end needs.
  store(doc_text("f", {{"ref", "image_input", {{"src", ref.string()}}}, {"g", "text_to_image", {{"prompt", "p"}}}},
                 {"ref.image>g.reference_1"}));
  // keeps_task is true when the server finished the task and just fetching or saving the result
  // failed: the reply then keeps the task id, address and credits, so the paid result can still be
  // found.
  struct Case {
    json::Value script;
    std::string message_start;
    bool keeps_task;
  };
  // The first four concern the task request, the last three the download of the result. The prefix
  // "xais task failed: " is cut from the server's detail. After a reset connection the outcome is
  // unknown, so the message warns against paying twice. A 200 or 204 with an empty body counts as
  // a failed download.
  const Case cases[] = {
      {{{"route", "generate.sync"}, {"status", 502}, {"json", {{"detail", "xais task failed: 上游故障"}}}},
       "上游故障",
       false},
      {{{"route", "generate.sync"}, {"fault", "reset_before"}}, "提交结果未知，请在作品页核实，避免重复扣费：", false},
      {{{"route", "generate.sync"}, {"preset", "balance_exhausted"}}, "积分不足", false},
      {{{"route", "generate.sync"}, {"omit", {"result_url"}}}, "任务没有返回结果，请在作品页核实", false},
      {{{"route", "files.get"}, {"path", "/results/*"}, {"fault", "truncate"}}, "服务端已完成，保存失败：", true},
      {{{"route", "files.get"}, {"path", "/results/*"}, {"status", 204}},
       "服务端已完成，保存失败：下载结果失败: empty reply body (HTTP 204 No Content)",
       true},
      {{{"route", "files.get"}, {"path", "/results/*"}, {"status", 200}, {"text", ""}},
       "服务端已完成，保存失败：下载结果失败: empty reply body (HTTP 200 OK)",
       true},
  };
  for (const auto& c : cases) {
    sim_->clear_log();
    sim_->script(c.script);
    const auto reply = run(input("f", "g"));
    ASSERT_TRUE(reply.has_value()) << reply.error();
    const std::string message = (*reply)["message"];
    EXPECT_EQ((*reply)["success"], false);
    EXPECT_EQ(message.rfind(c.message_start, 0), 0u) << message;
    EXPECT_TRUE((*reply)["resultPath"].is_null());
    EXPECT_EQ(!(*reply)["cloudTaskId"].is_null(), c.keeps_task) << message;
    EXPECT_EQ(!(*reply)["resultUrl"].is_null(), c.keeps_task) << message;
    EXPECT_EQ(!(*reply)["creditsCost"].is_null(), c.keeps_task) << message;
    const auto p = stored_node("f", "g");
    EXPECT_EQ(p["run_status"], "failed");
    EXPECT_EQ(p["run_error"], message);
  }
  // No failed run left a result file behind, an empty one included.
  for (const auto& e : fs::recursive_directory_iterator(dir / "results" / "f")) {
    EXPECT_FALSE(e.is_regular_file()) << e.path();
  }
  // The billed task never rides on the connection the upload before it used.
  const auto tasks = sim_->log({{"route", "generate.sync"}});
  const auto up = uploads();
  // The log was cleared before the last case, so it holds that run alone: one upload and one task.
  ASSERT_EQ(tasks.size(), 1u);
  ASSERT_EQ(up.size(), 1u);
  EXPECT_NE(tasks[0]["connection"], up[0]["connection"]);
}

TEST_F(CanvasRunTest, RemoteMaterialsThatCannotBeUsed) {
  const std::string good =
      sim_->file(json::Value{{"path", "/m/ok.png"}, {"base64", base64::encode(testing::flat_png(4, 4, 3))}})["url"];
  const std::string not_image = sim_->file(json::Value{{"path", "/m/x.png"}, {"text", "<html>"}})["url"];
  const std::string with_user = "http://user:pw@" + good.substr(7);
  // requests counts the whole log: an address with credentials is refused before anything is
  // fetched, and the other two stop after the one download, with no upload and no task.
  struct Case {
    std::string src;
    std::string message;
    std::size_t requests;
  };
  const Case cases[] = {
      {with_user, "素材 URL 不得包含凭证", 0},
      {good.substr(0, good.rfind('/')) + "/missing.png", "读取素材失败: 404 Not Found", 1},
      {not_image, "素材不是有效图片: the image format could not be determined", 1},
  };
  for (const auto& c : cases) {
    sim_->clear_log();
    store(doc_text("remote", {{"img", "image_input", {{"src", c.src}}}, {"i", "image_to_image", {{"prompt", "p"}}}},
                   {"img.image>i.image"}));
    const auto reply = run(input("remote", "i"));
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ((*reply)["message"], c.message);
    EXPECT_EQ(sim_->log().size(), c.requests) << c.message;
    EXPECT_EQ(stored_node("remote", "i")["run_error"], c.message);
  }
}

TEST_F(CanvasRunTest, PreparationErrorsWriteNothingAndSendNothing) {
  // Each node is short of one thing: a blank prompt, a duration above 15 or below 1, no image, a
  // kind that does not run.
  store(doc_text("prep",
                 {{"g", "text_to_image", {{"prompt", "   "}}},
                  {"v", "video_generation", {{"prompt", "p"}, {"duration", "16"}}},
                  {"v0", "video_generation", {{"prompt", "p"}, {"duration", 0}}},
                  {"i", "image_to_image", {{"prompt", "p"}}},
                  {"t", "text", {{"text", "x"}}}},
                 {}));
  const std::string before = read_text_file(dir / "prep.json");
  struct Case {
    canvas::CanvasRunInput in;
    std::string error;
  };
  // g's own prompt is blank; the override supplies one, so a missing prompt cannot be the error
  // and the backend is what gets refused.
  auto with_override = input("prep", "g", "xais_async");
  with_override.prompt_override = "real prompt";
  const Case cases[] = {
      {input("", "g"), "画布 id 不能为空"},
      {input("../prep", "g"), "画布 id 含非法字符（仅允许字母、数字、-、_）: ../prep"},
      {input("missing", "g"), "画布文档不存在: missing"},
      {input("prep", "zz"), "节点不存在: zz"},
      {input("prep", "t"), "该节点不支持运行: t（text）"},
      {input("prep", "i"), "缺少输入图片: i.image"},
      {input("prep", "v"), "视频时长需为 1–15 秒"},
      {input("prep", "v0"), "视频时长需为 1–15 秒"},
      {input("prep", "g"), "缺少提示词"},
      {with_override, "画布模式仅支持服务端生图后端"},
  };
  for (const auto& c : cases) {
    const auto r = run(c.in);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(read_text_file(dir / "prep.json"), before);
  EXPECT_FALSE(fs::exists(dir / "results"));
  EXPECT_TRUE(sim_->log().empty());
}

TEST_F(CanvasRunTest, PageSavesDuringARunAreKeptBesideItsOutcome) {
  sim_->config(json::Value{{"generation_ms", 600000}});
  // Every page save carries g as running, without an outcome, so the success found at the end must
  // have been written by the run into the latest save.
  const auto page_doc = [](int i) {
    return doc_text("race",
                    {{"g", "text_to_image", {{"prompt", "p"}, {"run_status", "running"}}},
                     {"x", "text", {{"text", std::to_string(i)}}}},
                    {}, "page " + std::to_string(i));
  };
  store(page_doc(0));
  // use_future starts the run on the runtime and hands back a future at once, so this thread is
  // free to save while the run waits.
  auto running = boost::asio::co_spawn(tc.runtime.executor(), canvas_run_node(tc.core, input("race", "g")),
                                       boost::asio::use_future);
  // Waits for the task request to arrive, not for it to be done. Without this wait the saves could
  // come before the run has read its document, and nothing would race.
  sim_->wait_for({{"route", "generate.sync"}});
  // The page saves back to back while the server holds the task; every save answers.
  for (int i = 1; i <= 8; ++i) {
    const auto saved = testing::run_awaitable(tc.runtime, canvas::handlers::canvas_save_doc(tc.core, page_doc(i)));
    ASSERT_TRUE(saved.has_value()) << saved.error();
  }
  // Moved on after the last save: the simulator's clock passes the 600000 ms the task takes and
  // the run can finish. Any earlier, the outcome could be recorded before page 8.
  sim_->clock(json::Value{{"advance_ms", 600000}});
  const auto reply = running.get();
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ((*reply)["success"], true);

  const auto doc = canvas::parse_canvas_document(*canvas::read_canvas_doc_text(dir, "race"));
  ASSERT_TRUE(doc.has_value()) << doc.error();
  EXPECT_EQ(doc->title, "page 8") << "the last page save is the document";
  EXPECT_EQ(doc->nodes[0].params["run_status"], "succeeded") << "with the run's outcome in it";
  const auto history = canvas::read_canvas_history(dir, "race");
  ASSERT_TRUE(history.has_value());
  // The history holds the versions that later saves replaced, pages 0 to 7 among them; page 8 is
  // the document itself. With a set, further or repeated entries do not matter.
  std::set<std::string> titles;
  for (const auto& h : *history) titles.insert(h.title);
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(titles.count("page " + std::to_string(i))) << i;
}

TEST_F(CanvasRunTest, EightRunsOnTwoCanvasesAllEndRecorded) {
  for (const char* id : {"ca", "cb"}) store(doc_text(id, {{"g", "text_to_image", {{"prompt", "p"}}}}, {}));
  std::vector<std::future<Result<json::Value>>> runs;
  for (int i = 0; i < 8; ++i) {
    // All eight are started before any is waited for; odd i goes to cb and even i to ca, four runs
    // on each.
    runs.push_back(boost::asio::co_spawn(
        tc.runtime.executor(), canvas_run_node(tc.core, input(i % 2 ? "cb" : "ca", "g")), boost::asio::use_future));
  }
  std::set<std::string> paths;
  for (auto& f : runs) {
    const auto r = f.get();
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_EQ((*r)["success"], true) << (*r)["message"];
    paths.insert((*r)["resultPath"].get<std::string>());
  }
  EXPECT_EQ(paths.size(), 8u) << "each run has its own result folder";
  for (const char* id : {"ca", "cb"}) {
    const auto h = stored_node(id, "g")["result_history"];
    ASSERT_EQ(h.size(), 4u) << id << ": no run's outcome was lost to another's save";
    for (const auto& e : h) EXPECT_TRUE(paths.count(e["result_path"].get<std::string>()));
  }
}

// The token a run is handed never reaches the diagnostics log, whatever text a later step records it in.
TEST(CanvasRunSecrets, TheTokenIsRedactedFromTheLogFromTheRunsStart) {
  testing::DiagnosticsCore t;
  diagnostics::start_diagnostics_run(t.core->diagnostics, t.core->settings.dirs, json::Value::object());
  const std::string token = "tok_9d2e4f6a8b0c1d3e5f7a9b1c3d5e7f90";
  // No such canvas is stored, so the run fails while preparing and sends nothing; the token must
  // be known for redaction even then.
  const canvas::CanvasRunInput in{"missing", "g", "xais", "m", "1:1", "http://127.0.0.1:1", token, std::nullopt};
  const auto r = testing::run_awaitable(t.runtime, canvas_run_node(*t.core, in));
  ASSERT_FALSE(r.has_value());
  // The token goes in twice, inside the message and as a field's value, so both ways into the log
  // are covered.
  diagnostics::record_event(t.core->diagnostics, "error", "canvas_run_failed", "请求失败 " + token,
                            json::Value{{"token_copy", token}});
  t.flush();
  const std::string plain = t.decrypt(*t.core->diagnostics.current_file());
  // The event must be there first; in an empty log the token's absence would prove nothing.
  EXPECT_NE(plain.find("canvas_run_failed"), std::string::npos);
  EXPECT_EQ(plain.find(token), std::string::npos);
}

}  // namespace
}  // namespace marlix::canvas_run
