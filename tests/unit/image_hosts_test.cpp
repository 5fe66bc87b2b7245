// The image-host channels against the simulator: the fallback order, each channel's failure texts, the joined
// failure, the diagnostics of one call; and the remembered uploads' record.
#include <gtest/gtest.h>

#include "backends_fixture.hpp"
#include "image_fixtures.hpp"
#include "json/reader.hpp"
#include "support/base64.hpp"
#include "upload/image_hosts.hpp"
#include "upload/reference_upload_cache.hpp"
#include "upload/reply_text.hpp"

namespace marlix {
namespace {

using testing::log_header;

// A label is the host alone, in lower case: scheme, user info, port, path and query go, while the
// brackets of an IPv6 address stay. Channels 2 and 3 appear under such labels in the diagnostics
// and in the joined error.
TEST(ImageHostHelpers, LabelsAndCuts) {
  EXPECT_EQ(upload::host_label("http://127.0.0.2:43553"), "127.0.0.2");
  EXPECT_EQ(upload::host_label("https://Img.Example.com"), "img.example.com");
  EXPECT_EQ(upload::host_label("https://user:pw@files.example.org:8443/x?y"), "files.example.org");
  EXPECT_EQ(upload::host_label("http://[::1]:9/"), "[::1]");
  EXPECT_EQ(upload::host_label(""), "");

  // "余" is three bytes: a cut inside it backs off to its start.
  EXPECT_EQ(upload::cut_at_char_boundary("ab余额", 3), "ab");
  // The text is 8 bytes long: two letters and two three-byte characters. A limit of 5 falls
  // exactly behind "余" and keeps it; a limit past the end returns the text whole.
  EXPECT_EQ(upload::cut_at_char_boundary("ab余额", 5), "ab余");
  EXPECT_EQ(upload::cut_at_char_boundary("ab余额", 100), "ab余额");
  // Sorting reaches objects nested in arrays. The channel errors further down quote JSON replies
  // in the same form, which is why `data` stands before `success` there although it was sent after
  // it.
  EXPECT_EQ(upload::compact_sorted(json::Value::parse(R"({"b":[{"z":1,"a":2}],"a":null})")),
            R"({"a":null,"b":[{"a":2,"z":1}]})");
}

TEST(ReferenceUploadCache, ReadsObjectsAndArraysStrictly) {
  // A record has two shapes. In an object the fields go by name, in any order, an unknown key such
  // as `extra` is passed over and a null size reads as absent. In an array they go by position:
  // source, url, width, height, version. The newline after the list is accepted.
  const auto list = upload::parse_reference_upload_list(
      R"([{"version":2,"url":"https://h/a.png","extra":[1],"source":"C:\\in\\a.png","width":640,"height":null},)"
      R"( ["b.jpg","https://h/b.jpg",10,20,1]] )"
      "\n");
  ASSERT_TRUE(list.has_value()) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].source, "C:\\in\\a.png");
  EXPECT_EQ((*list)[0].width, 640);
  EXPECT_FALSE((*list)[0].height);
  EXPECT_EQ((*list)[0].version, 2);
  EXPECT_EQ((*list)[1].height, 20);
  EXPECT_EQ((*list)[1].version, 1);

  // Each text yields an error and no partial list. 9223372036854775808 is 2^63, one above the
  // largest signed 64-bit number.
  const char* unreadable[] = {
      R"([{"source":"a","url":"u","version":2,"url":"v"}])",                    // a key given twice
      R"([{"source":"a","version":2}])",                                        // url missing
      R"([{"source":"a","url":"u","version":"2"}])",                            // wrong type
      R"([{"source":"a","url":"u","version":2,"width":9223372036854775808}])",  // past the signed range
      R"([{"source":"a","url":"u","version":2,"height":1.5}])",                 // fractional
      R"([["a","u",1,2]])",                                                     // four elements
      R"([{"source":"a","url":"u","version":2}] x)",                            // trailing text
      R"({"source":"a","url":"u","version":2})",                                // not a list
  };
  for (const char* text : unreadable) EXPECT_FALSE(upload::parse_reference_upload_list(text).has_value()) << text;
  const auto error = upload::parse_reference_upload_list(R"([{"source":"a","version":2}])");
  // The column counts from 1 and points at the brace that closes the object, since only there is
  // it certain that no `url` follows: `{` is column 2, `}` is column 27.
  EXPECT_EQ(error.error(), "missing field `url` at line 1 column 27");

  // The order of fields is fixed, and an unknown size is written as null, not left out.
  // remembered_upload sets version 2, which is_reusable accepts where it refuses version 1.
  EXPECT_EQ(
      upload::write_reference_upload_list({upload::remembered_upload("a.png", "https://h/a", upload::PixelSize{3, 4}),
                                           upload::remembered_upload("b.png", "https://h/b", std::nullopt)}),
      R"([{"source":"a.png","url":"https://h/a","width":3,"height":4,"version":2},)"
      R"({"source":"b.png","url":"https://h/b","width":null,"height":null,"version":2}])");
}

// Reuse needs version 2, an address that is not blank, and sizes that are either equal, side by
// side, or unknown on both sides. A stored size with an impossible side counts as unknown: 0, -1
// and 4294967296 (2^32, one too many for 32 bits) therefore match an upload without dimensions and
// never one that has them.
TEST(ReferenceUploadCache, ReusedOnlyAtVersionTwoWithAMatchingSize) {
  using upload::PixelSize;
  auto entry = [](std::optional<std::int64_t> w, std::optional<std::int64_t> h, std::int64_t version,
                  std::string url = "https://h/x") {
    upload::ReferenceUploadCache e;
    e.source = "x.png";
    e.url = std::move(url);
    e.width = w;
    e.height = h;
    e.version = version;
    return e;
  };
  struct Case {
    upload::ReferenceUploadCache entry;
    std::optional<PixelSize> prepared;
    bool reusable;
  } cases[] = {
      {entry(640, 480, 2), PixelSize{640, 480}, true},
      {entry(640, 480, 2), PixelSize{480, 640}, false},
      {entry(640, 480, 2), std::nullopt, false},
      {entry(640, 480, 1), PixelSize{640, 480}, false},
      {entry(640, 480, 2, "  "), PixelSize{640, 480}, false},
      {entry(std::nullopt, std::nullopt, 2), std::nullopt, true},  // no size known on either side
      {entry(std::nullopt, std::nullopt, 2), PixelSize{1, 1}, false},
      {entry(0, 480, 2), std::nullopt, true},  // a zero side is no valid size
      {entry(4'294'967'296, 1, 2), std::nullopt, true},
      {entry(-1, 480, 2), std::nullopt, true},  // a stored negative side reads and is no valid size
      {entry(-1, 480, 2), PixelSize{1, 480}, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(upload::is_reusable(cases[i].entry, cases[i].prepared), cases[i].reusable) << "case " << i;
  }
}

// Runs the real upload call against the simulator. A test steers it through the settings and
// scripted replies, then reads the simulator's log for what was sent and the diagnostics for what
// was reported. The settings are handed over at each call, so they have to be changed before
// upload().
class ImageHostsTest : public testing::DirectRouteTest {
 protected:
  // The dimensions repeat the size the PNG is made with; keep the two in step.
  upload::PreparedUpload prepared(std::string mime = "image/png") {
    upload::PreparedUpload p;
    p.bytes = testing::flat_png(6, 4, 3);
    p.file_name = "abcdefgh.png";
    p.mime_type = std::move(mime);
    p.dimensions = upload::PixelSize{6, 4};
    return p;
  }
  Result<std::string> upload(const upload::PreparedUpload& p) {
    return run(upload::upload_to_image_hosts(tc.core.settings.direct_route.image_hosts, client, diagnostics, p));
  }
  // Only requests that reached the simulator are logged, in order of arrival. A channel that gives
  // up before sending leaves no route here, which the media type test relies on.
  std::vector<std::string> upload_routes() {
    std::vector<std::string> routes;
    for (const auto& e : sim_->log()) routes.push_back(e["route"].get<std::string>());
    return routes;
  }
};

TEST_F(ImageHostsTest, TheFirstChannelThatAnswersWinsAndStopsTheCall) {
  const auto p = prepared();
  const auto address = upload(p);
  ASSERT_TRUE(address.has_value()) << address.error();
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test. It is used below wherever the end of a text is not fixed.
  EXPECT_EQ(address->rfind(sim_->origin("files") + "/h/", 0), 0u) << *address;
  EXPECT_EQ(upload_routes(), std::vector<std::string>{"toapis.upload"});

  const auto entry = sim_->log().at(0);
  EXPECT_EQ(log_header(entry, "authorization"), "Bearer " + tc.core.settings.direct_route.image_hosts.toapis_api_key);
  ASSERT_EQ(entry["parts"].size(), 1u);
  EXPECT_EQ(entry["parts"][0]["name"], "file");
  EXPECT_EQ(entry["parts"][0]["filename"], "abcdefgh.png");
  EXPECT_EQ(entry["parts"][0]["content_type"], "image/png");
  EXPECT_EQ(entry["parts"][0]["size"], p.bytes.size());

  const auto start = diagnostics.named("upload_payload_start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].message, "upload payload prepared");
  EXPECT_EQ(start[0].details.dump(),
            R"({"bytes":)" + std::to_string(p.bytes.size()) +
                R"(,"cache_version":2,"dimensions":{"height":4,"width":6},"filename":"abcdefgh.png",)"
                R"("mime_type":"image/png","resized":false})");
  EXPECT_EQ(messages_of("upload_channel_start"), std::vector<std::string>{"uploading to ToAPIs"});
  EXPECT_EQ(diagnostics.named("upload_channel_success").size(), 1u);
  EXPECT_TRUE(diagnostics.named("upload_channel_failed").empty());
}

TEST_F(ImageHostsTest, ChannelsAreTriedInOrderWithTheirOwnRequests) {
  // The simulator refuses this key with a 401, which moves the call on to channel 2. That one
  // answers normally, so channel 3 is not contacted.
  tc.core.settings.direct_route.image_hosts.toapis_api_key = "sk-wrong";
  const auto p = prepared();
  const auto address = upload(p);
  ASSERT_TRUE(address.has_value()) << address.error();
  EXPECT_EQ(upload_routes(), (std::vector<std::string>{"toapis.upload", "imghost.upload"}));
  // Channel 2 takes the picture as base64 text in a list of form fields, not as a file part, so
  // neither file name nor media type is sent. Base64 has no character that JSON must escape, so it
  // can be spliced into the literal.
  const auto form = sim_->log({{"route", "imghost.upload"}}).at(0)["form"];
  EXPECT_EQ(form, json::Value::parse(R"([["key","5e1f0000000000000000000000000000"],["action","upload"],)"
                                     R"(["source",")" +
                                     base64::encode(p.bytes) + R"("],["format","json"]])"));
  EXPECT_EQ(messages_of("upload_channel_start"),
            (std::vector<std::string>{"uploading to ToAPIs", "uploading to 127.0.0.2"}));
  const auto failed = diagnostics.named("upload_channel_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, "warning");
  EXPECT_EQ(failed[0].details["channel"], "ToAPIs");
  EXPECT_EQ(failed[0].details["error"], R"(HTTP 401 Unauthorized {"success":false,"message":"Invalid API key"})");
  EXPECT_EQ(diagnostics.named("upload_channel_success").at(0).details["channel"], "127.0.0.2");
}

TEST_F(ImageHostsTest, AllThreeFailingJoinTheirTextsInChannelOrder) {
  // Each channel words its failure differently. Channel 1 gives status and body; channel 2 gives
  // the status alone, so "unused" must not turn up; channel 3 judges the text and fails in spite
  // of its 200.
  sim_->script(json::Value::parse(R"([
    {"route":"toapis.upload","status":500,"text":"boom"},
    {"route":"imghost.upload","status":503,"text":"unused"},
    {"route":"anonhost.upload","status":200,"text":"quota exceeded"}])"));
  const auto p = prepared();
  const auto address = upload(p);
  ASSERT_FALSE(address.has_value());
  const std::vector<std::string> texts{"HTTP 500 Internal Server Error boom", "HTTP 503 Service Unavailable",
                                       "响应异常: quota exceeded"};
  EXPECT_EQ(address.error(), "ToAPIs: " + texts[0] + " | 127.0.0.2: " + texts[1] + " | 127.0.0.3: " + texts[2]);
  // The same three texts show up in three places: labelled and joined by " | " in the returned
  // error, labelled in the `errors` array of this closing event, and bare in the `error` of each
  // channel's own event.
  const auto failed = diagnostics.named("upload_payload_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, "error");
  EXPECT_EQ(failed[0].message, "all upload channels failed");
  EXPECT_EQ(failed[0].details["errors"],
            json::Value::array({"ToAPIs: " + texts[0], "127.0.0.2: " + texts[1], "127.0.0.3: " + texts[2]}));
  EXPECT_FALSE(failed[0].details.contains("dimensions"));
  const auto channel_failures = diagnostics.named("upload_channel_failed");
  ASSERT_EQ(channel_failures.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(channel_failures[i].details["error"], texts[i]);
  // Neither key appears anywhere.
  const auto& hosts = tc.core.settings.direct_route.image_hosts;
  EXPECT_EQ(everything_recorded().find(hosts.toapis_api_key), std::string::npos);
  EXPECT_EQ(everything_recorded().find(hosts.image_host_api_key), std::string::npos);
  EXPECT_EQ(address.error().find(hosts.image_host_api_key), std::string::npos);
}

// Channel 1 needs status 200 exactly and a JSON body whose `success` is the boolean true. Channel
// 2 needs a good status and a string address; a `url` of 5 is passed over in favour of
// `display_url`. Channel 3 ignores the status and wants a body that begins with the address, so a
// line break after it is dropped but a blank before it is a failure.
TEST_F(ImageHostsTest, EachChannelJudgesItsReplyByItsOwnRule) {
  // Channels 2 and 3 fail the same way unless a case scripts them.
  const std::string rest2 = "127.0.0.2: HTTP 500 Internal Server Error";
  const std::string rest3 = "127.0.0.3: 响应异常: no";
  // Sixty characters of three bytes make 180 bytes. The last case expects the first 99, which are
  // 33 whole characters: the quoted reply is shortened without splitting one.
  std::string sixty;
  for (int i = 0; i < 60; ++i) sixty += "额";
  struct Case {
    const char* name;
    std::string scripts;
    std::optional<std::string> address;  // else the error
    // Empty together with no address means the loop checks only that the upload failed. The two
    // cases of this kind, the 201 and the reply that is not JSON, are run again after the loop.
    std::string error;
  } cases[] = {
      {"a 201 is no success on channel 1", R"({"route":"toapis.upload","status":201})", std::nullopt, ""},
      {"success as a string", R"({"route":"toapis.upload","json":{"success":"true","data":{"url":"u"}}})", std::nullopt,
       "ToAPIs: 上传失败: {\"data\":{\"url\":\"u\"},\"success\":\"true\"} | " + rest2 + " | " + rest3},
      {"channel 1 not JSON", R"({"route":"toapis.upload","text":"<html>"})", std::nullopt, ""},
      {"only display_url", R"([{"route":"toapis.upload","status":401,"json":{}},
         {"route":"imghost.upload","json":{"image":{"url":5,"display_url":"https://d/1.png"}}}])",
       "https://d/1.png", ""},
      {"no address on channel 2", R"([{"route":"toapis.upload","status":401,"json":{}},
         {"route":"imghost.upload","json":{"image":{"name":"x"},"b":1}},
         {"route":"anonhost.upload","text":"no"}])",
       std::nullopt,
       R"(ToAPIs: HTTP 401 Unauthorized {} | 127.0.0.2: 响应中无 URL: {"b":1,"image":{"name":"x"}} | )" + rest3},
      {"channel 3 status is not examined", R"([{"route":"toapis.upload","status":401,"json":{}},
         {"route":"imghost.upload","status":500},{"route":"anonhost.upload","status":500,"text":"https://f/1.png"}])",
       "https://f/1.png", ""},
      {"a line break after the address", R"([{"route":"toapis.upload","status":401,"json":{}},
         {"route":"imghost.upload","status":500},{"route":"anonhost.upload","text":"https://f/2.png\r\n"}])",
       "https://f/2.png", ""},
      {"a blank before the address", R"([{"route":"toapis.upload","status":401,"json":{}},
         {"route":"imghost.upload","status":500},{"route":"anonhost.upload","text":" https://f/3.png"}])",
       std::nullopt, "ToAPIs: HTTP 401 Unauthorized {} | " + rest2 + " | 127.0.0.3: 响应异常:  https://f/3.png"},
      {"an empty reply", R"([{"route":"toapis.upload","status":401,"json":{}},
         {"route":"imghost.upload","status":500},{"route":"anonhost.upload","text":""}])",
       std::nullopt, "ToAPIs: HTTP 401 Unauthorized {} | " + rest2 + " | 127.0.0.3: 响应异常: "},
      {"a long Chinese reply",
       R"([{"route":"toapis.upload","status":401,"json":{}},
         {"route":"imghost.upload","status":500},{"route":"anonhost.upload","text":")" +
           sixty + R"("}])",
       std::nullopt, "ToAPIs: HTTP 401 Unauthorized {} | " + rest2 + " | 127.0.0.3: 响应异常: " + sixty.substr(0, 99)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replies one case leaves unread must not reach the next. The `display_url` case, for example,
    // ends with a 500 for channel 2 still waiting, which would spoil the case after it.
    reset_sim();
    sim_->script(json::Value::parse(c.scripts));
    // These go in behind the case's own replies. Each upload asks a channel at most once, so they
    // are served only where the case scripted nothing for that route.
    sim_->script(json::Value::parse(R"([{"route":"imghost.upload","status":500},
                                        {"route":"anonhost.upload","text":"no"}])"));
    const auto result = upload(prepared());
    if (c.address) {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(*result, *c.address);
    } else {
      ASSERT_FALSE(result.has_value()) << *result;
      if (!c.error.empty()) {
        EXPECT_EQ(result.error(), c.error);
      }
    }
  }
  // The two cases without a fixed text, checked by their beginnings.
  reset_sim();
  // The body of this 201 even says `success` is true, yet channel 1 fails: the status is judged
  // before the content.
  sim_->script(json::Value::parse(R"([{"route":"toapis.upload","status":201},{"route":"imghost.upload","status":500},
                                      {"route":"anonhost.upload","text":"no"}])"));
  auto created = upload(prepared());
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().rfind("ToAPIs: HTTP 201 Created {\"success\":true,", 0), 0u) << created.error();
  reset_sim();
  sim_->script(json::Value::parse(R"([{"route":"toapis.upload","text":"<html>"},{"route":"imghost.upload","status":500},
                                      {"route":"anonhost.upload","text":"no"}])"));
  // What follows the prefix is the JSON parser's own message, so it is not compared.
  auto html = upload(prepared());
  ASSERT_FALSE(html.has_value());
  EXPECT_EQ(html.error().rfind("ToAPIs: JSON 解析失败: ", 0), 0u) << html.error();
}

// "image/" lacks a subtype and cannot label a file part, so channels 1 and 3 fail before sending.
// Channel 2's form names no media type and still succeeds.
TEST_F(ImageHostsTest, AnInvalidMediaTypeSkipsTheTwoMultipartChannelsUnsent) {
  const auto address = upload(prepared("image/"));
  ASSERT_TRUE(address.has_value()) << address.error();
  EXPECT_EQ(upload_routes(), std::vector<std::string>{"imghost.upload"});
  const auto failed = diagnostics.named("upload_channel_failed");
  // One failure, not two: channel 2 answered, so channel 3 was never tried.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].details["error"].get<std::string>().rfind("MIME 错误: ", 0), 0u);

  // The log is emptied so that the routes of the second upload are counted alone. Channel 2 is
  // then made to fail, which is what brings channel 3 to its own media type error.
  sim_->clear_log();
  sim_->script(json::Value::parse(R"({"route":"imghost.upload","status":500})"));
  const auto none = upload(prepared("bad type"));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(upload_routes(), std::vector<std::string>{"imghost.upload"});
  EXPECT_EQ(none.error().rfind("ToAPIs: MIME 错误: ", 0), 0u) << none.error();
  EXPECT_NE(none.error().find(" | 127.0.0.3: MIME 错误: "), std::string::npos) << none.error();
}

TEST_F(ImageHostsTest, AnUnreachableHostIsARequestFailure) {
  // Nothing listens on this port, so the connection itself fails and there is no status to report;
  // the error names method and address instead.
  tc.core.settings.direct_route.image_hosts.toapis_origin = "http://127.0.0.1:" + std::to_string(sim_->closed_port());
  sim_->script(json::Value::parse(R"({"route":"imghost.upload","status":500})"));
  // This origin has no host to use as a label, so the whole origin stands in its place in the
  // joined error.
  tc.core.settings.direct_route.image_hosts.file_host_origin = "file:///etc";
  const auto address = upload(prepared());
  ASSERT_FALSE(address.has_value());
  EXPECT_EQ(address.error().rfind("ToAPIs: 请求失败: POST http://127.0.0.1:", 0), 0u) << address.error();
  // Only http and https addresses are fetched; another scheme fails before anything is sent.
  EXPECT_NE(address.error().find(" | file:///etc: 请求失败: POST file:///etc/user/api.php: "), std::string::npos)
      << address.error();
}

}  // namespace
}  // namespace marlix
