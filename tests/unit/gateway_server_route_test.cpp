// The server route end to end against the simulator: uploads, the task request, the result save, every error
// text, reuse of uploads through the address slots, and abandoning a call on a forced stop.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <filesystem>
#include <thread>

#include "await.hpp"
#include "generation_client/generate.hpp"
#include "generation_client/stop_watch.hpp"
#include "image_fixtures.hpp"
#include "imaging/image.hpp"
#include "json/reader.hpp"
#include "net/client.hpp"
#include "recording_diagnostics.hpp"
#include "server_generation/submit.hpp"
#include "sim.hpp"
#include "sockets.hpp"
#include "test_core.hpp"

namespace marlix {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using testing::log_header;
using testing::run_awaitable;

using testing::open_connections_to;
using testing::port_of;

// One simulator serves the whole suite and is reset before each test, while the core, the
// temporary folder, the client and the address slots are new for each test. The client is built
// from tc.core.http, so tc has to stay declared above it: members are constructed in that order
// and destroyed in reverse.
class GatewayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sim_ = new testing::Sim(); }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  void SetUp() override {
    sim_->reset();
    sim_->config(json::Value{{"generation_ms", 0}});
    out = tc.dir.path() / "out";
    fs::create_directories(out);
  }

  // A complete text-to-image request: no input path, so results are saved as text-to-image. It
  // points at the fixture's client and host, so it must not outlive the test. Callers overwrite
  // the fields they are about.
  GenerationRequest request(std::string backend = "xais") {
    GenerationRequest r;
    r.client = &client;
    r.backend = std::move(backend);
    r.cloud_server = sim_->url();
    r.token = testing::kDemoToken;
    r.output_dir = out.string();
    r.prompt = "a cat";
    r.model = "gpt-image-2";
    r.aspect_ratio = "1:1";
    r.progress_sink = &tc.host;
    return r;
  }
  // As a caller does: the remembered addresses go in, fresh uploads are remembered whether or not the call succeeded.
  GenerationOutcome generate(GenerationRequest r) {
    // Whatever a test puts in r.input_url or r.mask_url is overwritten here; reuse is steered
    // through the fixture's two slots.
    r.input_url = input_url;
    r.mask_url = mask_url;
    auto outcome =
        run_awaitable(tc.runtime, generate_and_save(tc.core.generation_services(), diagnostics, std::move(r)));
    // A slot changes only when the outcome reports a fresh upload. A call that reused a remembered
    // address reports none, so the old value stays.
    if (outcome.uploaded.input_url) input_url = outcome.uploaded.input_url;
    if (outcome.uploaded.mask_url) mask_url = outcome.uploaded.mask_url;
    return outcome;
  }
  fs::path write_image(const std::string& name, const std::string& bytes) {
    const fs::path p = tc.dir.path() / name;
    testing::write_text_file(p, bytes);
    return p;
  }
  std::vector<std::string> sidecar_messages() const {
    std::vector<std::string> found;
    for (const auto& [name, payload] : tc.host.events()) {
      if (name == "sidecar-log") found.push_back(json::Value::parse(payload)["message"].get<std::string>());
    }
    return found;
  }
  json::Value task_entry() { return sim_->wait_for({{"route", "generate.sync"}}).at(0); }

  static testing::Sim* sim_;
  testing::TestCore tc;
  testing::RecordingDiagnostics diagnostics;
  net::HttpClient client{tc.core.http, net::batch_run_profile()};
  std::optional<std::string> input_url;
  std::optional<std::string> mask_url;
  fs::path out;
};
testing::Sim* GatewayTest::sim_ = nullptr;

// The blanks that are trimmed include the ideographic space U+3000. After trimming the comparison
// is exact, so XAIS and 521.ve fall through to the direct route.
TEST(GatewayRouting, ServerBackendsAreExactAfterTrimming) {
  for (const char* id : {"xais", " xais\t", "521.VE", "marlix_preview", "澜影预览", "\u3000521.VE "}) {
    EXPECT_TRUE(is_server_backend(id)) << id;
  }
  for (const char* id : {"XAIS", "521.ve", "xais_async", " xais_async", "", "ai521_async", "seedance2"}) {
    EXPECT_FALSE(is_server_backend(id)) << id;
  }
  EXPECT_EQ(server_generation::backend_display_label(" 521.VE "), "备用");
  EXPECT_EQ(server_generation::backend_display_label("xais"), "默认");
  EXPECT_EQ(server_generation::backend_display_label("marlix_preview"), "澜影预览");
  EXPECT_EQ(server_generation::backend_display_label("澜影预览"), "澜影预览");
  EXPECT_EQ(server_generation::backend_display_label("XAIS"), "服务端");
}

// Recognised bytes win over the declared type: the first row is a JPEG sent as image/png and
// becomes .jpg. Only when the bytes tell nothing is the type consulted, and it need not match as a
// whole: audio/x-mp4 gives .mp4 and image/jpg;q=1 gives .jpg. Whatever is left becomes .png. RIFF
// alone is not enough, as the WAVE row shows.
TEST(GatewayRouting, ResultExtensionsFromBytesThenContentType) {
  struct Case {
    std::string bytes, type, ext;
  } cases[] = {
      {"\xFF\xD8\xFF", "image/png", ".jpg"},
      {std::string("\x89PNG\r\n\x1a\n", 8), "", ".png"},
      {"RIFF0000WEBPx", "", ".webp"},
      {"RIFF0000WEBP", "", ".png"},  // 12 bytes: too short for the WebP rule
      {"0000ftypisom0", "", ".mp4"},
      {"0123456789", "image/webp", ".webp"},
      {"0123456789", "text/plain", ".png"},
      {"0123456789", "", ".png"},
      {"RIFF0000WAVEfmt", "audio/x-mp4", ".mp4"},
      {"x", "image/jpg;q=1", ".jpg"},
      {"x", "IMAGE/PNG", ".png"},  // case counts: no rule matches
  };
  for (const auto& c : cases) EXPECT_EQ(result_file_extension(c.bytes, c.type), c.ext) << c.bytes << " " << c.type;
}

// A string under error or detail is trimmed and loses its service prefixes one after another: the
// second row drops 521AI task failed: and then 澜影预览提交失败: to leave 额度不足. If error is there but is
// no string, the raw body is shown, even with a usable detail beside it. A field named message is
// not looked at. Blank text gets the fixed sentence, and 400 characters are cut to 300.
TEST(GatewayRouting, ServerErrorDetailPicksTheReadableText) {
  struct Case {
    std::string body, detail;
  } cases[] = {
      {R"({"error":"xais task failed: busy"})", "busy"},
      {R"({"detail":"  521AI task failed:  澜影预览提交失败: 额度不足 "})", "额度不足"},
      {R"({"error":{"code":1},"detail":"x"})", R"({"error":{"code":1},"detail":"x"})"},
      {R"({"detail":5})", R"({"detail":5})"},
      {R"({"message":"m"})", R"({"message":"m"})"},
      {"plain text", "plain text"},
      {"", "服务端没有返回错误详情"},
      {R"({"error":"  "})", "服务端没有返回错误详情"},
      {std::string(400, 'x'), std::string(300, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(server_generation::server_error_detail(c.body), c.detail) << c.body;
}

// Unknown fields such as x are ignored and an array is read by position, with null as an absent
// address. A number sent as text, a repeated field or anything after the closing brace makes the
// whole reply invalid. The address keeps its blanks here, so the parser does not trim.
TEST(GatewayRouting, TaskRepliesAreStrictRecords) {
  auto full =
      server_generation::parse_generate_task_response(R"({"task_id":"t","credits_cost":2,"result_url":" u ","x":1})");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->credits_cost, 2.0);
  EXPECT_EQ(full->result_url, " u ");
  auto array = server_generation::parse_generate_task_response(R"(["t",1.5,null])");
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(array->credits_cost, 1.5);
  EXPECT_FALSE(array->result_url);
  EXPECT_FALSE(server_generation::parse_generate_task_response(R"({"credits_cost":"2"})").has_value());
  EXPECT_FALSE(server_generation::parse_generate_task_response(R"({"task_id":"a","task_id":"b"})").has_value());
  EXPECT_FALSE(server_generation::parse_generate_task_response(R"({} x)").has_value());
  // The masked request test compares the prompt with this same constant and would follow any edit
  // of it; the fixed length notices one that adds or removes bytes.
  EXPECT_EQ(server_generation::kMaskConstraintParagraph.size(), 224u);
}

TEST_F(GatewayTest, TextToImageSavesTheResultAndSendsTheExactBody) {
  // The blanks around the backend matter for the body only: the route is chosen on the trimmed ID,
  // while the request and the diagnostics carry the value as given.
  GenerationRequest r = request(" xais ");
  // Blanks and trailing slashes must come off before the path is appended, or the target checked
  // below would not be exactly /api/generate/task. The token's line break must come off too, since
  // it goes into a header.
  r.cloud_server = "  " + sim_->url() + "///  ";
  r.token = "  " + std::string(testing::kDemoToken) + "\n";
  // An empty string is sent as an empty string, whereas the unset quality goes out as null.
  r.moderation = "";
  const GenerationOutcome outcome = generate(std::move(r));
  ASSERT_TRUE(outcome.saved) << outcome.message;
  EXPECT_EQ(outcome.message, "已保存: text-to-image.png");
  EXPECT_EQ(outcome.saved_path, out / "text-to-image.png");
  EXPECT_TRUE(fs::exists(out / "text-to-image.png"));
  EXPECT_EQ(outcome.credits_cost, 2.0);
  EXPECT_EQ(outcome.task_id.value_or("").rfind("task_", 0), 0u);
  EXPECT_TRUE(outcome.result_url.has_value());
  // The temporary folder may remain, but with nothing in it. The exists() check comes first
  // because is_empty() throws on a missing path.
  EXPECT_FALSE(fs::exists(out / ".marlix_saving") && !fs::is_empty(out / ".marlix_saving"));

  const auto entry = task_entry();
  EXPECT_EQ(entry["target"], "/api/generate/task");
  EXPECT_EQ(log_header(entry, "authorization"), std::string("Bearer ") + testing::kDemoToken);
  EXPECT_EQ(log_header(entry, "content-type"), "application/json");
  EXPECT_EQ(entry["body_text"],
            R"({"aspect_ratio":"1:1","backend":" xais ","execute":true,"input_asset_ids":[],"model":"gpt-image-2",)"
            R"("moderation":"","prompt":"a cat","quality":null})");
  EXPECT_EQ(sidecar_messages(),
            (std::vector<std::string>{"文生图 正在上传素材", "文生图 正在生成", "文生图 正在保存成品"}));
  // Lines go out as {"message","type"}.
  EXPECT_EQ(tc.host.events().at(0).second, R"({"message":"文生图 正在上传素材","type":"info"})");
  const auto auth = diagnostics.named("server_generation_auth_context");
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0].details.dump(), R"({"backend":" xais ","has_cloud_server":true,"has_token":true})");
}

TEST_F(GatewayTest, MainImageReferencesAndMaskGoUpInOrder) {
  const fs::path photo = write_image("photo.JPG", testing::noise_jpeg(64, 48, 30, 90));
  const fs::path mask = write_image("mask.png", testing::noise_png(16, 12, 4, 80));
  const std::string files = sim_->origin("files");
  GenerationRequest r = request("521.VE");
  r.input_path = photo.string();
  // Two of the four entries are blank and are skipped. With the main image before them and the
  // mask after them, that makes 1 + 2 + 1 = 4 uploads.
  r.reference_urls = {"", files + "/fixtures/tiny.png?x=1", "  ", files + "/fixtures/tiny.jpg"};
  r.mask_path = mask.string();
  r.input_size = upload::PixelSize{64, 48};
  r.refine = true;
  r.quality = "high";
  const GenerationOutcome outcome = generate(std::move(r));
  ASSERT_TRUE(outcome.saved) << outcome.message;
  EXPECT_EQ(outcome.message, "已保存: photo.png");

  const auto uploads = sim_->wait_for({{"route", "media.upload"}}, 4);
  ASSERT_EQ(uploads.size(), 4u);
  // File names come from the last part of the path without the query, so tiny.png?x=1 becomes
  // tiny.png. The mask goes up under a new name, because it is an aligned copy and not the file on
  // disk.
  struct Expected {
    std::string kind, filename, type;
  } expected[] = {{"originals", "photo.JPG", "image/jpeg"},
                  {"originals", "tiny.png", "image/png"},
                  {"originals", "tiny.jpg", "image/jpeg"},
                  {"masks", "mask-aligned.png", "image/png"}};
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const auto& parts = uploads[i]["parts"];
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0]["name"], "kind");
    EXPECT_EQ(parts[0]["text"], expected[i].kind);
    EXPECT_EQ(parts[1]["name"], "file");
    EXPECT_EQ(parts[1]["filename"], expected[i].filename);
    EXPECT_EQ(parts[1]["content_type"], expected[i].type);
    EXPECT_EQ(log_header(uploads[i], "authorization"), std::string("Bearer ") + testing::kDemoToken);
  }
  // References are fetched without credentials.
  for (const auto& get : sim_->log({{"route", "files.get"}})) EXPECT_EQ(log_header(get, "authorization"), std::nullopt);

  const auto task = task_entry();
  EXPECT_EQ(task["json"]["input_asset_ids"].dump(), R"(["A1","A2","A3","A4"])");
  EXPECT_EQ(task["json"]["prompt"], "a cat" + std::string(server_generation::kMaskConstraintParagraph));
  EXPECT_EQ(task["json"]["quality"], "high");
  EXPECT_TRUE(task["json"]["moderation"].is_null());
  // The number in an address is the position of the upload: 1 for the main image, 4 for the mask.
  // Uploads 2 and 3 are references, for which the fixture keeps no slot.
  EXPECT_EQ(input_url, files + "/media/1/photo.JPG");
  EXPECT_EQ(mask_url, files + "/media/4/mask-aligned.png");
  EXPECT_EQ(sidecar_messages(), (std::vector<std::string>{"photo.JPG 正在上传素材", "photo.JPG 正在生成",
                                                          "photo.JPG 正在应用精修策略", "photo.JPG 正在保存成品"}));
  const auto refs = diagnostics.named("server_generation_external_reference_uploaded");
  ASSERT_EQ(refs.size(), 2u);
  // The index counts the references that are uploaded, not the entries of the list: the two stood
  // at positions 1 and 3 and are recorded as 0 and 1.
  EXPECT_EQ(refs[0].details["index"], 0);
  EXPECT_EQ(refs[1].details["index"], 1);
  EXPECT_EQ(refs[0].details["url_prefix"], (files + "/fixtures/tiny.png?x=1").substr(0, 40));
}

TEST_F(GatewayTest, TheMaskIsAlignedToTheKnownInputSize) {
  const fs::path mask = write_image("m.png", testing::noise_png(10, 10, 4, 80));
  GenerationRequest r = request();
  // No input image is given, so the target size can come only from input_size: the 10 x 10 mask
  // has to arrive as 300 x 200, and still with its four bands.
  r.mask_path = mask.string();
  r.input_size = upload::PixelSize{300, 200};
  ASSERT_TRUE(generate(std::move(r)).saved);
  const auto upload = sim_->wait_for({{"route", "media.upload"}}).at(0);
  const std::string body = sim_->request_body(upload["seq"].get<long>());
  // The body is a multipart form, so the image is cut out from its PNG signature onwards. The
  // form's closing boundary stays on the end, and the decoder has to put up with it.
  const auto png_at = body.find("\x89PNG");
  ASSERT_NE(png_at, std::string::npos);
  auto img = imaging::decode(body.substr(png_at));
  ASSERT_TRUE(img.has_value()) << img.error();
  EXPECT_EQ(img->width(), 300);
  EXPECT_EQ(img->height(), 200);
  EXPECT_EQ(img->bands(), 4);
}

TEST_F(GatewayTest, ARememberedAddressIsReuploadedInsteadOfTheLocalFile) {
  const std::string files = sim_->origin("files");
  input_url = "  " + files + "/fixtures/tiny.webp  ";
  GenerationRequest r = request();
  r.input_path = (tc.dir.path() / "missing.png").string();  // never read
  const GenerationOutcome outcome = generate(std::move(r));
  ASSERT_TRUE(outcome.saved) << outcome.message;
  EXPECT_EQ(outcome.message, "已保存: missing.png");
  // The re-upload is not reported as a fresh address, so the slot keeps its value down to the
  // blanks.
  EXPECT_EQ(input_url, "  " + files + "/fixtures/tiny.webp  ");
  const auto get = sim_->wait_for({{"route", "files.get"}, {"path", "/fixtures/tiny.webp"}}).at(0);
  EXPECT_EQ(get["target"], "/fixtures/tiny.webp");
  const auto upload = sim_->wait_for({{"route", "media.upload"}}).at(0);
  EXPECT_EQ(upload["parts"][1]["filename"], "tiny.webp");
  EXPECT_EQ(upload["parts"][1]["content_type"], "image/webp");

  // A remembered address of blanks falls back to the file, and the slot takes the new address.
  sim_->reset();
  sim_->config(json::Value{{"generation_ms", 0}});
  input_url = " \t ";
  GenerationRequest again = request();
  again.input_path = write_image("local.png", testing::flat_png(4, 4, 3)).string();
  ASSERT_TRUE(generate(std::move(again)).saved);
  // The number is 1 again, since the reset above restarts the simulator's upload count.
  EXPECT_EQ(input_url, files + "/media/1/local.png");
}

TEST_F(GatewayTest, NotLoggedInSendsNothing) {
  // The first pair has an address that is nothing but slashes, the second a token of blanks
  // including U+3000; both are empty after trimming.
  for (auto [server, token] :
       {std::pair<std::string, std::string>{"///", testing::kDemoToken}, {sim_->url(), " \u3000 "}}) {
    GenerationRequest r = request();
    r.cloud_server = server;
    r.token = token;
    // The path does not exist, so a file read before the login check would change the message.
    r.input_path = "/nonexistent.png";
    const GenerationOutcome outcome = generate(std::move(r));
    EXPECT_FALSE(outcome.saved);
    EXPECT_EQ(outcome.message, "请先登录账号后再开始生成");
    EXPECT_FALSE(outcome.task_id || outcome.credits_cost || outcome.result_url || outcome.saved_path);
  }
  EXPECT_TRUE(sim_->log().empty());
  const auto auth = diagnostics.named("server_generation_auth_context");
  ASSERT_EQ(auth.size(), 2u);
  EXPECT_EQ(auth[0].details["has_cloud_server"], false);
  EXPECT_EQ(auth[1].details["has_token"], false);
  EXPECT_TRUE(tc.host.events().empty());
}

TEST_F(GatewayTest, AUnsafeTokenOrServerAddressIsRefusedBeforeSending) {
  GenerationRequest bad_token = request();
  // A line break inside the token survives trimming, which only takes blanks off the ends, and the
  // call ends with an error before anything is sent.
  bad_token.token = "simtok\r\nX-Evil: 1";
  EXPECT_EQ(generate(std::move(bad_token)).message.rfind("无法连接服务端生图任务: ", 0), 0u);
  // With an image the upload is the first request to be made, so the same kind of token is
  // reported under the upload's text instead of the task's.
  GenerationRequest with_upload = request();
  with_upload.token = "simtok\nX";
  with_upload.input_path = write_image("a.png", testing::flat_png(4, 4, 3)).string();
  EXPECT_EQ(generate(std::move(with_upload)).message.rfind("上传素材到服务端失败: ", 0), 0u);
  GenerationRequest file_server = request();
  file_server.cloud_server = "file:///etc/passwd";
  EXPECT_EQ(generate(std::move(file_server)).message.rfind("无法连接服务端生图任务: POST file:///etc/passwd", 0), 0u);
  GenerationRequest ftp_reference = request();
  // A reference is fetched before it is uploaded, so an address of another scheme than HTTP shows
  // up as a download failure.
  ftp_reference.reference_urls = {"ftp://127.0.0.1/a.png"};
  EXPECT_EQ(generate(std::move(ftp_reference)).message.rfind("下载服务端中间素材失败: ", 0), 0u);
  EXPECT_TRUE(sim_->log().empty());
}

TEST_F(GatewayTest, EveryFailureHasItsText) {
  const std::string files = sim_->origin("files");
  const std::string long_body(1000, 'z');
  struct Case {
    const char* name;
    json::Value scenario;
    std::function<void(GenerationRequest&)> shape;
    std::string message;  // exact, or a prefix when it ends in "…"
    // True where the task itself succeeded and only the fetch of the result failed. It stays false
    // when a reply arrived but could not be used, as with credits sent as text, for the outcome
    // then carries no task ID, cost or address.
    bool server_ran = false;
  } cases[] = {
      {"task 500 with a service prefix",
       json::Value::parse(R"({"route":"generate.sync","status":500,"json":{"error":"xais task failed: busy"}})"),
       nullptr, "默认生图失败：busy（HTTP 500）"},
      {"task 502 empty", json::Value::parse(R"({"route":"generate.sync","status":502,"text":""})"),
       [](GenerationRequest& r) { r.backend = "521.VE"; }, "备用生图失败：服务端没有返回错误详情（HTTP 502）"},
      {"task error object", json::Value::parse(R"({"route":"generate.sync","status":400,"json":{"error":{"x":1}}})"),
       nullptr, R"(默认生图失败：{"error":{"x":1}}（HTTP 400）)"},
      {"task 401", json::Value::parse(R"({"route":"generate.sync","preset":"token_expired"})"), nullptr,
       "默认生图失败：登录已过期，请重新登录（HTTP 401）"},
      {"no result address", json::Value::parse(R"({"route":"generate.sync","omit":["result_url"]})"), nullptr,
       "服务端任务完成但没有返回结果链接"},
      {"blank result address", json::Value::parse(R"({"route":"generate.sync","patch":{"result_url":"  "}})"), nullptr,
       "服务端任务完成但没有返回结果链接"},
      {"credits as text", json::Value::parse(R"({"route":"generate.sync","patch":{"credits_cost":"2"}})"), nullptr,
       "服务端生图响应格式异常: invalid type: string \"2\", expected f64 at line 1 column …"},
      {"task reply cut", json::Value::parse(R"({"route":"generate.sync","fault":"reset_mid_body"})"), nullptr,
       "服务端生图响应格式异常: POST …"},
      {"task connection reset", json::Value::parse(R"({"route":"generate.sync","fault":"reset_before"})"), nullptr,
       "无法连接服务端生图任务: POST …"},
      {"upload 413", json::Value{{"route", "media.upload"}, {"status", 413}, {"text", long_body}},
       [](GenerationRequest& r) { r.reference_urls = {}; },
       "上传素材到服务端失败 (HTTP 413): " + std::string(300, 'z')},
      {"upload reply not the record",
       json::Value::parse(R"({"route":"media.upload","json":{"assetId":"A1","url":null}})"), nullptr,
       "服务端上传响应格式异常: invalid type: null, expected a string at line 1 column …"},
      {"upload reply without url", json::Value::parse(R"({"route":"media.upload","json":{"assetId":"A1"}})"), nullptr,
       "服务端上传响应格式异常: missing field `url` at line 1 column …"},
      {"reference 404", json::Value::parse(R"({"route":"files.get","path":"/fixtures/tiny.png","status":404})"),
       nullptr, "下载服务端中间素材失败: HTTP 404 Not Found"},
      {"reference cut", json::Value::parse(R"({"route":"files.get","path":"/fixtures/tiny.png","fault":"truncate"})"),
       nullptr, "读取服务端中间素材失败: GET …"},
      {"reference with empty type",
       json::Value::parse(R"({"route":"files.get","path":"/fixtures/tiny.png","headers":{"Content-Type":""}})"),
       nullptr, "MIME 错误: empty media type"},
      {"result 404", json::Value::parse(R"({"route":"files.get","path":"/results/*","status":404})"),
       [](GenerationRequest& r) { r.reference_urls = {}; },
       "服务端已生成，但客户端下载或保存结果失败: 下载结果失败: HTTP 404 Not Found", true},
      {"result cut", json::Value::parse(R"({"route":"files.get","path":"/results/*","fault":"reset_mid_body"})"),
       [](GenerationRequest& r) { r.reference_urls = {}; },
       "服务端已生成，但客户端下载或保存结果失败: 读取结果数据失败: GET …", true},
      // A reply that carries no bytes is no result, whatever its status says.
      {"result 204", json::Value::parse(R"({"route":"files.get","path":"/results/*","status":204})"),
       [](GenerationRequest& r) { r.reference_urls = {}; },
       "服务端已生成，但客户端下载或保存结果失败: 下载结果失败: empty reply body (HTTP 204 No Content)", true},
      {"result 200 empty", json::Value::parse(R"({"route":"files.get","path":"/results/*","status":200,"text":""})"),
       [](GenerationRequest& r) { r.reference_urls = {}; },
       "服务端已生成，但客户端下载或保存结果失败: 下载结果失败: empty reply body (HTTP 200 OK)", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->reset();
    sim_->config(json::Value{{"generation_ms", 0}});
    sim_->script(c.scenario);
    input_url.reset();  // the previous case's upload is gone with the reset
    GenerationRequest r = request();
    r.input_path = write_image("in.png", testing::flat_png(8, 8, 3)).string();
    r.reference_urls = {files + "/fixtures/tiny.png"};
    // The shape runs after the defaults, so a case can drop the reference or change the backend;
    // cases without one pass nullptr, which makes the function empty.
    if (c.shape) c.shape(r);
    const GenerationOutcome outcome = generate(std::move(r));
    EXPECT_FALSE(outcome.saved);
    // The ellipsis takes three bytes in UTF-8, hence the 3: 服务端生图响应格式异常: POST … is compared only
    // up to and including the blank after POST.
    if (c.message.size() >= 3 && c.message.substr(c.message.size() - 3) == "…") {
      const std::string prefix = c.message.substr(0, c.message.size() - 3);
      EXPECT_EQ(outcome.message.substr(0, prefix.size()), prefix) << outcome.message;
    } else {
      EXPECT_EQ(outcome.message, c.message);
    }
    EXPECT_EQ(outcome.task_id.has_value(), c.server_ran);
    EXPECT_EQ(outcome.credits_cost.has_value(), c.server_ran);
    EXPECT_EQ(outcome.result_url.has_value(), c.server_ran);
    EXPECT_FALSE(outcome.saved_path);
    EXPECT_FALSE(fs::exists(out / "in.png"));
    // The main image's upload outlives every later failure, so that the next attempt does not pay for it again.
    const bool main_uploaded = c.scenario["route"] != "media.upload";
    // Only a scenario on the upload route can prevent the main image's address, because that
    // upload comes before the references and the task.
    EXPECT_EQ(outcome.uploaded.input_url.has_value(), main_uploaded);
    if (main_uploaded) {
      EXPECT_EQ(outcome.uploaded.input_url, files + "/media/1/in.png");
    }
    EXPECT_FALSE(outcome.uploaded.mask_url);
  }
}

TEST_F(GatewayTest, UnreachableServerAndLocalFailures) {
  GenerationRequest refused = request();
  refused.cloud_server = "http://127.0.0.1:" + std::to_string(sim_->closed_port());
  const auto message = generate(std::move(refused)).message;
  EXPECT_EQ(message.rfind("无法连接服务端生图任务: POST http://127.0.0.1:", 0), 0u) << message;
  EXPECT_NE(message.find("connect failed"), std::string::npos);

  GenerationRequest missing = request();
  missing.input_path = (tc.dir.path() / "nope.png").string();
  EXPECT_EQ(generate(std::move(missing)).message, "读取图片失败: No such file or directory (os error 2)");

  // The client's own time-out bounds a server that never answers.
  net::HttpClient impatient(tc.core.http, {std::nullopt, std::nullopt, std::chrono::milliseconds(300)});
  // The hang is used up by the slow request below: the last request of this test gets its task
  // reply as usual.
  sim_->script(json::Value::parse(R"({"route":"generate.sync","fault":"hang_no_answer"})"));
  GenerationRequest slow = request();
  slow.client = &impatient;
  const auto slow_message = generate(std::move(slow)).message;
  EXPECT_EQ(slow_message.rfind("无法连接服务端生图任务: POST ", 0), 0u);
  EXPECT_NE(slow_message.find("timed out"), std::string::npos) << slow_message;

  // A result folder that cannot be made.
  testing::write_text_file(tc.dir.path() / "blocker", "x");
  // An ordinary file stands where the folder is wanted, so making the temporary folder inside it
  // fails. The task has run by then, which is why its ID must still be in the outcome.
  GenerationRequest unsaveable = request();
  unsaveable.output_dir = (tc.dir.path() / "blocker").string();
  const auto unsaved = generate(std::move(unsaveable));
  EXPECT_EQ(unsaved.message,
            "服务端已生成，但客户端下载或保存结果失败: 创建临时保存目录失败: Not a directory (os error 20)");
  EXPECT_TRUE(unsaved.task_id.has_value());
}

TEST_F(GatewayTest, ResultsAreNamedBySniffedBytesAndReplaceAnOlderFile) {
  sim_->config(json::Value{{"server_result_format", "jpeg"}});
  testing::write_text_file(out / "in.jpg", "old");
  GenerationRequest r = request();
  r.input_path = write_image("in.png", testing::flat_png(8, 8, 3)).string();
  // The declared type contradicts the JPEG bytes set up above. The bytes win, so the name is
  // in.jpg, which is also the file that already holds old.
  sim_->script(
      json::Value::parse(R"({"route":"files.get","path":"/results/*","headers":{"Content-Type":"image/png"}})"));
  const auto outcome = generate(std::move(r));
  ASSERT_TRUE(outcome.saved) << outcome.message;
  EXPECT_EQ(outcome.message, "已保存: in.jpg");
  const std::string saved = testing::read_text_file(out / "in.jpg");
  EXPECT_EQ(saved.substr(0, 3), "\xFF\xD8\xFF");
  // Unlike the text-to-image test this needs the folder to exist, since is_empty() throws on a
  // missing path; after the save it must hold nothing.
  EXPECT_TRUE(fs::is_empty(out / ".marlix_saving"));
}

TEST_F(GatewayTest, TheDirectRouteTakesEveryOtherBackendUntrimmed) {
  // Trimming belongs to the server route. The direct route sees the ID as given, so the blank
  // before xais_async is repeated in the message and nothing is sent.
  for (const char* backend : {"", " xais_async", "XAIS"}) {
    const auto outcome = generate(request(backend));
    EXPECT_EQ(outcome.message, std::string("未知生图后端: ") + backend);
    EXPECT_FALSE(outcome.saved);
  }
  EXPECT_TRUE(sim_->log().empty());
}

TEST_F(GatewayTest, AForcedStopAbandonsUploadAndDownloadAndLeavesNoFile) {
  struct Case {
    const char* name;
    json::Value scenario;
    const char* route;
    std::string origin;
  } cases[] = {
      {"mid-upload", json::Value::parse(R"({"route":"media.upload","fault":"hang_no_read"})"), "media.upload",
       sim_->url()},
      {"mid-download", json::Value::parse(R"({"route":"files.get","path":"/results/*","fault":"stall_body"})"),
       "files.get", sim_->origin("files")},
  };
  // Not an image, so it goes up unchanged, and far larger than the socket buffers: the upload cannot finish.
  const fs::path input = write_image("huge.bin", std::string(40 << 20, 'p'));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->reset();
    sim_->config(json::Value{{"generation_ms", 0}});
    sim_->script(c.scenario);
    // The previous case requested a stop; if the flag were still set, this one could lose the race
    // at once.
    tc.core.run_control.clear_stop_flags();
    input_url.reset();
    GenerationRequest r = request();
    r.input_path = input.string();
    const int port = port_of(c.origin);

    // Written by the stopper thread. Without this sample a count of zero after the stop would
    // prove nothing, since the connection might not have been open at all.
    std::atomic<bool> open_before_stop{false};
    std::thread stopper([&] {
      // Once the exchange is under way, request the stop.
      sim_->wait_for({{"route", c.route}}, 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      open_before_stop = open_connections_to(port) > 0;
      tc.core.run_control.request_force_stop();
    });
    auto race = [&]() -> asio::awaitable<bool> {
      // The operator runs both and cancels the one that has not finished. Index 0 is the
      // generation, so the lambda returns false when the stop won; the cancellation is what tears
      // down the exchange.
      auto winner = co_await (generate_and_save(tc.core.generation_services(), diagnostics, std::move(r)) ||
                              watch_forced_stop(tc.core.run_control));
      co_return winner.index() == 0;
    };
    const bool finished = run_awaitable(tc.runtime, race());
    const auto returned = std::chrono::steady_clock::now();
    // The join has to come before the thread object goes out of scope, which would otherwise
    // terminate the program, and before open_before_stop is read.
    stopper.join();
    EXPECT_FALSE(finished);
    EXPECT_TRUE(open_before_stop.load());
    // The client's connection is gone from the socket table right after the race returned.
    int open = open_connections_to(port);
    // The socket table is polled every 200 microseconds for at most 20 seconds, so a slow close is
    // reported as a long time, and only one beyond that limit fails.
    while (open > 0 && std::chrono::steady_clock::now() - returned < std::chrono::seconds(20)) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      open = open_connections_to(port);
    }
    const double closed_after =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - returned).count();
    EXPECT_EQ(open, 0);
    std::printf("[ %s ] connection closed within %.2f ms of the stop race returning\n", c.name, closed_after);
    // The upload case is left out, because there the simulator does not read and so does not
    // notice the close.
    if (std::string(c.route) == "files.get") {
      // A peer that reads can see the close too.
      const auto entry = sim_->wait_for({{"route", c.route}, {"done", "1"}}).back();
      EXPECT_TRUE(entry["client_aborted"].get<bool>()) << entry.dump();
    }
    // Stricter than after a save: not even an empty .marlix_saving may be there, since a subfolder
    // would make the output folder non-empty.
    EXPECT_TRUE(fs::is_empty(out)) << "the output folder holds something";
  }
}

}  // namespace
}  // namespace marlix
