// What the three direct clients share up to the submission's answer: the start entry, the main image (reused,
// uploaded, none), the mask, the image list, the prompt, the notices, and the submission's failure texts per service.
#include <gtest/gtest.h>

#include <regex>

#include "backends/mod.hpp"
#include "backends/task_services.hpp"
#include "backends/xais_async.hpp"
#include "backends_fixture.hpp"
#include "image_fixtures.hpp"
#include "server_generation/submit.hpp"

namespace marlix {
namespace {

using testing::log_header;

// Drives the three direct clients up to the answer to their submission and checks what they sent,
// uploaded and reported. Most tests have the simulator refuse submissions, so a call ends there
// with an error while its request stays readable in the log; a failed call is then the expected
// outcome. The fixture plays the caller's part: it passes remembered image addresses in and keeps
// the ones a call uploaded, so consecutive calls in a test depend on each other unless those
// addresses are reset. The request log and the diagnostics also build up during a test, hence the
// log clearing and the use of the newest entry.
struct Service {
  const char* name;
  const char* backend;
  const char* submit_route;
  const char* detail_event;
};
// The order matters: tests pick services by index (0 xais, 1 ai521, 2 dbgoc), and the first test
// pairs its expectations with the rows by position.
constexpr Service kServices[] = {
    {"xais", "xais_async", "xais.start", "xais_detail"},
    {"ai521", "ai521_async", "ai521.submit", "ai521_detail"},
    {"dbgoc", "dbgoc_async", "dbgoc.submit", "dbgoc_detail"},
};

// A new fixture is built for each test, so remembered addresses and changed settings do not carry
// over, while the simulator is shared by the suite and reset in SetUp.
class OutsidePrepareTest : public testing::DirectRouteTest {
 protected:
  // The ratio differs from the fixture's default of 1:1, so a body showing 16:9 proves that the
  // request's value was used.
  backends::OutsideClientRequest request() { return client_request("16:9"); }
  // As a caller does: the remembered addresses go in, fresh uploads are remembered whether or not the call succeeded.
  Result<std::string> call(const Service& s, backends::OutsideClientRequest r) {
    // Overwrites whatever addresses the request held. A test that wants a remembered address must
    // set the fixture's members, not the request's fields.
    r.input_url = input_url;
    r.mask_url = mask_url;
    auto answer = run(backends::find_outside_client(s.backend)(tc.core.direct_route(), diagnostics, std::move(r)));
    // An address is reported only for a fresh upload, so after a reuse or a failed upload the
    // remembered one stays as it was.
    if (answer.uploaded.input_url) input_url = answer.uploaded.input_url;
    if (answer.uploaded.mask_url) mask_url = answer.uploaded.mask_url;
    return answer.address;
  }
  // Ends each call right after its submission: the request is logged, nothing is waited for.
  void refuse_submissions() {
    // The null "times" keeps the refusal in force for every later call of the test, which lets one
    // test submit repeatedly.
    for (const auto& s : kServices) {
      sim_->script(json::Value{{"route", s.submit_route}, {"status", 401}, {"text", "no"}, {"times", nullptr}});
    }
  }
  // Takes the newest entry, as the log may still hold submissions from earlier calls of the same
  // service.
  json::Value submission(const Service& s) { return sim_->wait_for({{"route", s.submit_route}}).back(); }

  // Empty means that the main image has to be uploaded from its path; a value makes the client
  // skip the file altogether.
  std::optional<std::string> input_url;
  std::optional<std::string> mask_url;
};

// Compares bodies as raw text, so key order, spacing and escapes are fixed too. With no model
// given, each service falls back to its own default; xais also writes the ratio into the prompt as
// a second line.
TEST_F(OutsidePrepareTest, TextToImageBodiesDefaultModelsAndNotices) {
  refuse_submissions();
  const std::string xais_origin = tc.core.settings.direct_route.xais_submit_origin;
  const std::string dbgoc_origin = tc.core.settings.direct_route.dbgoc_api_origin;
  struct Expect {
    std::string body, start, notice;
  } expected[] = {
      {R"({"custom_field":{"outputFormat":"image/jpeg"},"model":"Nano_Banana_Pro_4K_0","prompt":"a cat\n长宽比:16:9","ratio":"16:9"})",
       R"({"aspect_ratio":"16:9","file_name":"文生图","model":"Nano_Banana_Pro_4K_0"})",
       "🚀 文生图 提交任务到 " + xais_origin + " (model=Nano_Banana_Pro_4K_0)..."},
      {R"({"aspect_ratio":"16:9","model":"Banana-pro-4k-1-1","prompt":"a cat"})",
       R"({"aspect_ratio":"16:9","file_name":"文生图","model":"Banana-pro-4k-1-1"})",
       "🚀 文生图 提交任务到 521AI (model=Banana-pro-4k-1-1)..."},
      {R"({"aspect_ratio":"16:9","model":"Banana-pro-4k-1-1","prompt":"a cat"})",
       R"({"aspect_ratio":"16:9","file_name":"文生图","model":"Banana-pro-4k-1-1"})",
       "🚀 文生图 提交任务到 " + dbgoc_origin + " (model=Banana-pro-4k-1-1)..."},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    const Service& s = kServices[i];
    SCOPED_TRACE(s.name);
    const auto result = call(s, request());
    ASSERT_FALSE(result.has_value());
    const auto entry = submission(s);
    EXPECT_EQ(entry["body_text"], expected[i].body);
    EXPECT_EQ(log_header(entry, "content-type"), "application/json");
    // Each service has been called once so far, and the event name holds its name, so one entry is
    // expected in every turn.
    const auto start = diagnostics.named(std::string(s.name) + "_start_file");
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(start[0].message, "start processing file");
    EXPECT_EQ(start[0].details.dump(), expected[i].start);
    const auto steps = messages_of(s.detail_event);
    // The exact list also shows that the refusal adds no step of its own after the submission
    // notice.
    EXPECT_EQ(steps, (std::vector<std::string>{"未选择参考图，使用纯 Prompt 文生图...", expected[i].notice}));
  }
  // The headers in their order; only xais adds a request id.
  const auto xais = submission(kServices[0]);
  ASSERT_GE(xais["headers"].size(), 3u);
  std::vector<std::string> names;
  for (const auto& h : xais["headers"]) names.push_back(h[0].get<std::string>());
  // Gives a header's index in the order sent. Names are compared with their case here, unlike in
  // log_header, which is asked for lower-case names.
  const auto position = [&](const char* n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_LT(position("Authorization"), position("Content-Type"));
  EXPECT_LT(position("Content-Type"), position("x-request-id"));
  EXPECT_TRUE(std::regex_match(*log_header(xais, "x-request-id"), std::regex("[0-9a-zA-Z]{11}")));
  EXPECT_FALSE(log_header(submission(kServices[1]), "x-request-id"));
  EXPECT_EQ(log_header(submission(kServices[1]), "authorization"),
            "Bearer " + tc.core.settings.direct_route.ai521_api_key);
  // Two page messages per call, from three calls. The submission notice and the text-only step
  // stay in the diagnostics and do not reach the page.
  EXPECT_EQ(sidecar_messages(),
            (std::vector<std::string>{"文生图准备中", "文生图 正在应用处理策略", "文生图准备中",
                                      "文生图 正在应用处理策略", "文生图准备中", "文生图 正在应用处理策略"}));
  // A model of blanks is a model; an empty ratio adds no ratio line.
  auto r = request();
  // The blank model must go out unchanged instead of being replaced by the default.
  r.model = "  ";
  r.aspect_ratio = "";
  r.refine = true;
  ASSERT_FALSE(call(kServices[0], std::move(r)).has_value());
  // The ratio field is still sent, though empty. Asking for refinement leaves no trace in the
  // body; it only changes the page message checked next.
  EXPECT_EQ(submission(kServices[0])["body_text"],
            R"({"custom_field":{"outputFormat":"image/jpeg"},"model":"  ","prompt":"a cat","ratio":""})");
  EXPECT_EQ(sidecar_messages().back(), "文生图 正在应用精修策略");
}

// Each service is called twice with the same request: the first call uploads both images, the
// second must build the same list from the remembered addresses.
TEST_F(OutsidePrepareTest, MainImageReferencesAndMaskInOrderAndRememberedForTheNextCall) {
  refuse_submissions();
  // The mixed-case extensions check that upload names get a lower-case one. The mask is a quarter
  // of the photo's size in each direction, so it really has to be enlarged from 16x12 to 64x48.
  const auto photo = write_file("photo.PNG", testing::flat_png(64, 48, 3));
  const auto mask = write_file("mask.Png", testing::flat_png(16, 12, 4));
  for (const Service& s : kServices) {
    SCOPED_TRACE(s.name);
    // Without these resets the second service would reuse the first one's addresses and upload
    // nothing.
    input_url.reset();
    mask_url.reset();
    sim_->clear_log();
    auto r = request();
    r.input_path = photo.string();
    r.mask_path = mask.string();
    // Entries that are empty or blank are dropped, but " r1 " keeps its blanks, so the filter must
    // not trim what it passes on.
    r.reference_urls = {"", "   ", " r1 ", "r2"};
    ASSERT_FALSE(call(s, r).has_value());
    const auto uploads = sim_->log({{"route", "toapis.upload"}});
    // The main image must go first: upload 0 is checked as the photo and upload 1 as the mask.
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_TRUE(std::regex_match(uploads[0]["parts"][0]["filename"].get<std::string>(), std::regex("[a-z]{8}\\.png")));
    // The mask is aligned to the main image's size, which renames it.
    EXPECT_TRUE(std::regex_match(uploads[1]["parts"][0]["filename"].get<std::string>(),
                                 std::regex("mask-[a-z]{8}-aligned\\.png")));
    ASSERT_TRUE(input_url && mask_url);
    const auto body = submission(s)["json"];
    // The order is main image, references, mask, and the mask stays last however many references
    // there are.
    const json::Value images = json::Value::array({*input_url, " r1 ", "r2", *mask_url});
    const std::string prompt = std::string(s.name) == std::string("xais") ? "a cat\n长宽比:16:9" : "a cat";
    // The mask paragraph follows the whole prompt, so for xais it comes after the ratio line.
    EXPECT_EQ(body["prompt"], prompt + std::string(server_generation::kMaskConstraintParagraph));
    // xais puts the list under "ref" and marks its use in custom_field; the other two send the
    // same list as "image_urls".
    if (std::string(s.name) == "xais") {
      EXPECT_EQ(body["ref"], images);
      EXPECT_EQ(body["custom_field"], json::Value::parse(R"({"input":"REF","outputFormat":"image/jpeg"})"));
    } else {
      EXPECT_EQ(body["image_urls"], images);
    }
    // The next call finds both addresses and uploads nothing.
    const std::string remembered_main = *input_url;
    // The request is passed as a copy, so it still holds both file paths and would upload again if
    // the remembered addresses were ignored.
    ASSERT_FALSE(call(s, r).has_value());
    // The log was not cleared between the calls, so 2 is the total for both and the second call
    // added none.
    EXPECT_EQ(sim_->log({{"route", "toapis.upload"}}).size(), 2u);
    EXPECT_EQ(submission(s)["json"][std::string(s.name) == "xais" ? "ref" : "image_urls"], images);
    EXPECT_EQ(*input_url, remembered_main);
  }
  const auto steps = messages_of("ai521_detail");
  ASSERT_GE(steps.size(), 6u);
  EXPECT_EQ(steps[0], "📤 photo.PNG 上传图片到图床...");
  EXPECT_TRUE(
      std::regex_match(steps[1], std::regex("✅ photo\\.PNG 上传成功 \\(0\\.0MB\\) → http://127\\.0\\.0\\.1:.*")))
      << steps[1];
  EXPECT_EQ(steps[2], "正在上传局部修改蒙版...");
  // Entry 4 belongs to the second call, since only that one reuses an address; the first call
  // wrote entries 0 to 3.
  EXPECT_EQ(steps[4], "♻️ photo.PNG 复用之前上传的图床链接...");
}

TEST_F(OutsidePrepareTest, ReuseWithoutAFileTextToImageListsAndUnreadableFiles) {
  refuse_submissions();
  const Service& xais = kServices[0];
  // A remembered main address without a path: used as it is, the label is "文生图".
  input_url = "https://h/remembered.png";
  // No mask path is given either, so the list below shows that a remembered mask address is enough
  // by itself.
  mask_url = "https://h/mask.png";
  auto r = request();
  r.reference_urls = {"r1"};
  ASSERT_FALSE(call(xais, r).has_value());
  EXPECT_EQ(submission(xais)["json"]["ref"],
            json::Value::parse(R"(["https://h/remembered.png","r1","https://h/mask.png"])"));
  EXPECT_EQ(messages_of("xais_detail").at(0), "♻️ 文生图 复用之前上传的图床链接...");
  EXPECT_TRUE(sim_->log({{"route", "toapis.upload"}}).empty());

  // A remembered address whose file is gone: still used.
  r.input_path = (tc.dir.path() / "gone.png").string();
  // The path now names a file that does not exist, so success in building the list means that it
  // was never read.
  ASSERT_FALSE(call(xais, r).has_value());
  EXPECT_EQ(submission(xais)["json"]["ref"].at(0), "https://h/remembered.png");

  // No main image, references only; none of the three: no list at all.
  input_url.reset();
  // Both addresses must go, or the next requests would still carry the images remembered above.
  mask_url.reset();
  r = request();
  r.reference_urls = {"r1", "r2"};
  ASSERT_FALSE(call(kServices[1], r).has_value());
  EXPECT_EQ(submission(kServices[1])["json"]["image_urls"], json::Value::parse(R"(["r1","r2"])"));
  // The only reference is blank and gets dropped, leaving an empty list; the field is then left
  // out, not sent as an empty array.
  r.reference_urls = {" "};
  ASSERT_FALSE(call(kServices[1], r).has_value());
  EXPECT_FALSE(submission(kServices[1])["json"].contains("image_urls"));

  // Unreadable files.
  r = request();
  // With no remembered address the file has to be read, and its failure ends the call with the
  // reading error alone.
  r.input_path = (tc.dir.path() / "missing.png").string();
  auto missing = call(xais, r);
  EXPECT_EQ(missing.error(), "读取图片失败: No such file or directory (os error 2)");
  r = request();
  r.mask_path = (tc.dir.path() / "missing-mask.png").string();
  auto no_mask = call(xais, r);
  // A mask failure is wrapped twice: the outer text names the mask step, the inner one the
  // reading.
  EXPECT_EQ(no_mask.error(), "局部修改蒙版上传失败: 读取蒙版失败: No such file or directory (os error 2)");
}

// A call can fail halfway with one image already uploaded. The address must still come back with
// the error, or the next attempt would upload the main image again.
TEST_F(OutsidePrepareTest, AMaskUploadFailureKeepsTheMainUploadForTheNextCall) {
  refuse_submissions();
  const auto photo = write_file("noext", testing::flat_png(8, 8, 3));
  const auto mask = write_file("m.png", testing::flat_png(8, 8, 4));
  auto r = request();
  r.input_path = photo.string();
  r.mask_path = mask.string();
  // The main image goes up through ToAPIs; then every channel refuses the mask.
  sim_->script(json::Value::parse(R"([{"route":"toapis.upload","times":1},
    {"route":"toapis.upload","status":500,"text":"t"},{"route":"imghost.upload","status":500},
    {"route":"anonhost.upload","text":"no"}])"));
  auto failed = call(kServices[2], r);
  ASSERT_FALSE(failed.has_value());
  // One part per channel, joined by " | " in the order they were tried. The last channel answered
  // with a success status but an unusable body, so its part quotes the body instead of a status.
  EXPECT_EQ(failed.error(),
            "局部修改蒙版上传失败: 所有上传渠道均失败: ToAPIs: HTTP 500 Internal Server Error t | 127.0.0.2: HTTP 500 "
            "Internal Server Error | 127.0.0.3: 响应异常: no");
  // The main address is kept and the mask's is not, which decides what the second call has to
  // upload.
  ASSERT_TRUE(input_url.has_value());
  EXPECT_FALSE(mask_url.has_value());
  // A path without an extension: eight letters and a point, of no known type.
  const auto first = sim_->log({{"route", "toapis.upload"}}).at(0)["parts"][0];
  EXPECT_TRUE(std::regex_match(first["filename"].get<std::string>(), std::regex("[a-z]{8}\\.")));
  EXPECT_EQ(first["content_type"], "application/octet-stream");

  // Drops the first call's uploads so that the count below covers the second call alone.
  sim_->clear_log();
  ASSERT_FALSE(call(kServices[2], r).has_value());
  const auto uploads = sim_->log({{"route", "toapis.upload"}});
  ASSERT_EQ(uploads.size(), 1u);  // the mask alone
  EXPECT_TRUE(std::regex_match(uploads[0]["parts"][0]["filename"].get<std::string>(),
                               std::regex("mask-[a-z]{8}-aligned\\.png")));
}

// Submissions need no refusal here, because a failed main upload ends the call before one is sent.
// As no address is ever remembered, each of the three services tries the channels anew.
TEST_F(OutsidePrepareTest, AFailedMainUploadHasTheSharedTextAndXaisLogsItFirst) {
  sim_->script(json::Value::parse(R"([{"route":"toapis.upload","status":500,"text":"t","times":null},
    {"route":"imghost.upload","status":500,"times":null},{"route":"anonhost.upload","text":"no","times":null}])"));
  const auto photo = write_file("p.png", testing::flat_png(8, 8, 3));
  const std::string joined =
      "ToAPIs: HTTP 500 Internal Server Error t | 127.0.0.2: HTTP 500 Internal Server Error | 127.0.0.3: 响应异常: no";
  for (const Service& s : kServices) {
    auto r = request();
    r.input_path = photo.string();
    EXPECT_EQ(call(s, r).error(), "所有上传渠道均失败: " + joined) << s.name;
  }
  EXPECT_EQ(messages_of("xais_detail").back(), "❌ p.png 上传失败: " + joined);
  // ai521 returns the same error but writes no failure step, so its last entry is still the start
  // of the upload.
  EXPECT_EQ(messages_of("ai521_detail").back(), "📤 p.png 上传图片到图床...");
  EXPECT_TRUE(sim_->log({{"route", "xais.start"}}).empty());
}

TEST_F(OutsidePrepareTest, SubmissionStatusesAndTransportFailures) {
  std::string long_body;
  // The character takes three bytes in UTF-8, so a cut at an arbitrary byte could leave a broken
  // one at the end of the error text.
  for (int i = 0; i < 80; ++i) long_body += "额";  // 240 bytes: cut to 66 characters (198 bytes)
  // One row per status, with the text expected from each service. 401, 402 and 403 give the
  // do-not-retry beginning; the rest are plain failures, and 201 is among them although it is a
  // success code. The 402 row is left empty because its text is put together in the loop.
  struct Case {
    int status;
    std::string body;
    const char* xais;
    const char* ai521;
    const char* dbgoc;
  } cases[] = {
      {401, "denied", "FATAL_ERROR: 鉴权/额度失败 (HTTP 401) denied",
       "FATAL_ERROR: 521AI 鉴权/额度失败 (HTTP 401) denied", "FATAL_ERROR: 鉴权/额度失败 (HTTP 401) denied"},
      {402, long_body, "", "", ""},
      {403, "", "FATAL_ERROR: 鉴权/额度失败 (HTTP 403) ", "FATAL_ERROR: 521AI 鉴权/额度失败 (HTTP 403) ",
       "FATAL_ERROR: 鉴权/额度失败 (HTTP 403) "},
      {400, "bad", "任务提交失败: HTTP 400 bad", "521AI 提交任务失败: HTTP 400 bad", "提交任务失败: HTTP 400 bad"},
      {404, "x", "任务提交失败: HTTP 404 x", "521AI 提交任务失败: HTTP 404 x", "提交任务失败: HTTP 404 x"},
      {500, "e", "任务提交失败: HTTP 500 e", "521AI 提交任务失败: HTTP 500 e", "提交任务失败: HTTP 500 e"},
      {201, "{}", "任务提交失败: HTTP 201 {}", "521AI 提交任务失败: HTTP 201 {}", "提交任务失败: HTTP 201 {}"},
  };
  // 66 characters of three bytes make 198, so the expected text ends on a whole character.
  const std::string cut = long_body.substr(0, 198);
  for (const auto& c : cases) {
    for (const Service& s : kServices) {
      SCOPED_TRACE(std::string(s.name) + " " + std::to_string(c.status));
      // Without "times" the entry answers one submission only, so every call needs its own.
      sim_->script(json::Value{{"route", s.submit_route}, {"status", c.status}, {"text", c.body}});
      const auto result = call(s, request());
      ASSERT_FALSE(result.has_value());
      if (c.status == 402) {
        const std::string prefix = std::string(s.name) == "ai521" ? "FATAL_ERROR: 521AI 鉴权/额度失败 (HTTP 402) "
                                                                  : "FATAL_ERROR: 鉴权/额度失败 (HTTP 402) ";
        EXPECT_EQ(result.error(), prefix + cut);
      } else {
        const char* expected = std::string(s.name) == "xais"    ? c.xais
                               : std::string(s.name) == "ai521" ? c.ai521
                                                                : c.dbgoc;
        EXPECT_EQ(result.error(), expected);
      }
    }
  }
  // Nothing listens on this port, so the failure comes from connecting, not from a status. The
  // error is expected to name the method and the full address before the reason.
  tc.core.settings.direct_route.ai521_api_origin = "http://127.0.0.1:" + std::to_string(sim_->closed_port());
  const auto refused = call(kServices[1], request());
  EXPECT_EQ(refused.error().rfind("提交任务网络异常: POST " + tc.core.settings.direct_route.ai521_api_origin +
                                      "/v1/videos: connect failed: ",
                                  0),
            0u)
      << refused.error();
  // A key that would break the header is refused before anything is sent, and never shown.
  tc.core.settings.direct_route.dbgoc_api_key = "sk-secret\r\nX-Injected: 1";
  const auto unsafe = call(kServices[2], request());
  EXPECT_EQ(unsafe.error().rfind("提交任务网络异常: ", 0), 0u) << unsafe.error();
  EXPECT_EQ(unsafe.error().find("sk-secret"), std::string::npos);
  // dbgoc was sent one submission per row, seven in all; an eighth would mean that the last call
  // had reached the network.
  EXPECT_EQ(sim_->log({{"route", "dbgoc.submit"}}).size(), std::size(cases));  // the unsafe one never went out
}

}  // namespace
}  // namespace marlix
