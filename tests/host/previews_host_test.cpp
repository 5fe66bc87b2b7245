// Staging, version-library and preview commands as the page calls them, through the browser host with its own
// HOME and XDG folders.
#include <gtest/gtest.h>

#include <filesystem>

#include "browser_host.hpp"
#include "image_fixtures.hpp"
#include "json/value.hpp"
#include "support/files.hpp"

namespace marlix::testing {
namespace {

namespace fs = std::filesystem;

// Plants files under the host's home folder, sends each command as JSON text and compares the
// answer, mostly as a whole string, so key order and spacing count too. Paths go through one
// quoting helper on both sides, arguments and expected replies, so escaping cannot differ between
// them. The tests share one host for the suite, and what a test leaves on disk or in the host's
// settings is still there for the next; the zero staging counts hold only while earlier tests
// stage nothing. The call helpers record a failure without ending the test.
std::string quote(const fs::path& p) {
  return json::Value(p.string()).dump();
}

class PreviewsHostTest : public ::testing::Test {
 protected:
  // googletest runs this once before the first test of the suite, not before each one, so the host
  // is started a single time.
  static void SetUpTestSuite() { host_ = new BrowserHost(); }
  static void TearDownTestSuite() {
    delete host_;
    host_ = nullptr;
  }
  static BrowserHost& host() { return *host_; }
  // Takes a path relative to the host's home, creates its missing parent folders and returns the
  // absolute path, which is the form the commands are given.
  static fs::path put(const std::string& relative, const std::string& bytes) {
    const fs::path p = host().home() / relative;
    fs::create_directories(p.parent_path());
    EXPECT_TRUE(files::write_file_bytes(p, bytes));
    return p;
  }
  // Returns the raw JSON text, not a parsed value, so a string result still has its quotes. After
  // a failed call the test goes on with whatever value_json holds.
  static std::string ok(const std::string& command, const std::string& args = "{}") {
    const auto r = host().call(command, args);
    EXPECT_TRUE(r.ok) << command << " " << args << ": " << r.error;
    return r.value_json;
  }
  // The counterpart of ok(): an answer where a refusal was expected is printed in the failure
  // message.
  static std::string error(const std::string& command, const std::string& args) {
    const auto r = host().call(command, args);
    EXPECT_FALSE(r.ok) << command << " " << args << " answered " << r.value_json;
    return r.error;
  }
  static BrowserHost* host_;
};
// Null outside the suite's run; host() dereferences it without a check, so it may be used only
// between suite set-up and tear-down.
BrowserHost* PreviewsHostTest::host_ = nullptr;

TEST_F(PreviewsHostTest, ThumbnailsAndViewerImagesLandInTheApplicationCache) {
  const fs::path photo = put("Pictures/a.jpg", photo_like_jpeg(1200, 900, 5));
  const fs::path cache = host().home() / "cache" / MARLIX_APP_IDENTIFIER / "preview-thumbnails";
  // The raw string stops right after the colon because quote() brings its own quotation marks; the
  // last piece closes the object.
  const std::string thumb = ok("preview_thumbnail", R"({"path":)" + quote(photo) + "}");
  // The reply is a JSON string, so it has to be parsed before it can be used as a path.
  const fs::path written = json::Value::parse(thumb).get<std::string>();
  EXPECT_EQ(written.parent_path(), cache);
  EXPECT_TRUE(fs::is_regular_file(written));
  // Asking again for the unchanged photo must name the same cached file.
  EXPECT_EQ(ok("preview_thumbnail", R"({"path":)" + quote(photo) + "}"), thumb);
  // At 1200 by 900 the viewer gets the photo itself: the path is the source, both pairs of sizes
  // agree and is_original is true.
  EXPECT_EQ(ok("preview_viewer_image", R"({"path":)" + quote(photo) + "}"),
            R"({"path":)" + quote(photo) +
                R"(,"width":1200,"height":900,"original_width":1200,"original_height":900,"is_original":true})");
  EXPECT_EQ(ok("local_image_file_exists", R"({"path":)" + quote(photo) + "}"), "true");
  // An empty path is answered with false rather than refused.
  EXPECT_EQ(ok("local_image_file_exists", R"({"path":""})"), "false");
  EXPECT_EQ(error("preview_thumbnail", R"({"path":)" + quote(host().home() / "none.png") + "}"), "图片文件不存在");
  EXPECT_EQ(error("preview_thumbnail", "{}"),
            "invalid args `path` for command `preview_thumbnail`: command preview_thumbnail missing required key path");
  // Clearing removes the cached thumbnail but keeps the folder, as the next two checks show.
  EXPECT_EQ(ok("clear_preview_cache"), "null");
  EXPECT_TRUE(fs::is_directory(cache));
  EXPECT_FALSE(fs::exists(written));
}

TEST_F(PreviewsHostTest, PreviewSourcesAndDataUrls) {
  const fs::path png = put("Pictures/tiny.png", flat_png(2, 2, 3));
  const std::string url = json::Value::parse(ok("image_data_url", R"({"path":)" + quote(png) + "}")).get<std::string>();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // rest of the image data is not compared.
  EXPECT_EQ(url.rfind("data:image/png;base64,iVBORw0KGgo", 0), 0u) << url;
  EXPECT_EQ(ok("resolve_preview_source", R"({"request":{"role":"result","path":)" + quote(png) + "}}"),
            R"({"role":"result","status":"ready","path":)" + quote(png) + R"(,"originalPath":)" + quote(png) +
                R"(,"repaired":false,"message":"本地图片可用"})");
  EXPECT_EQ(error("resolve_preview_source", R"({"request":{"path":"x"}})"),
            "invalid args `request` for command `resolve_preview_source`: missing field `role`");
  // A string is not converted to a boolean: "yes" is refused while the request is read.
  EXPECT_EQ(error("resolve_preview_source", R"({"request":{"role":"result","allowManagedOriginalRepair":"yes"}})"),
            "invalid args `request` for command `resolve_preview_source`: invalid type: string \"yes\", expected a "
            "boolean");
}

TEST_F(PreviewsHostTest, StagingAndTheVersionLibrary) {
  EXPECT_EQ(ok("list_staging_usage"), R"({"fileCount":0,"bytes":0,"reclaimableFileCount":0,"reclaimableBytes":0,)"
                                      R"("versionFileCount":0,"versionBytes":0})");
  // A request given as an array is accepted as well as an object, and with nothing staged each
  // count is zero.
  EXPECT_EQ(ok("cleanup_staging", R"({"request":["all",7,null,false]})"),
            R"({"dryRun":false,"scannedFileCount":0,"scannedBytes":0,"deletedFileCount":0,"deletedBytes":0,)"
            R"("skippedFileCount":0})");
  EXPECT_EQ(error("cleanup_staging", R"({"request":{"scope":"Batch"}})"), "不支持的暂存清理范围");
  EXPECT_EQ(error("cleanup_staging", "{}"),
            "invalid args `request` for command `cleanup_staging`: command cleanup_staging missing required key "
            "request");

  EXPECT_EQ(ok("get_image_version_root"), quote(host().home() / "Documents/Marlix/图片版本库"));
  const fs::path library = host().home() / "library";
  // The leading space is deliberate: the root read back next has lost it.
  EXPECT_EQ(ok("set_image_version_root", R"({"path":)" + quote(" " + library.string()) + "}"), "null");
  EXPECT_EQ(ok("get_image_version_root"), quote(library));
  const fs::path result = put("out/hero.png", "first");
  const std::string archived =
      ok("archive_image_version", R"({"sourcePath":)" + quote(result) + R"(,"task":"t","asset":"hero"})");
  const fs::path version = library / "t/hero/hero_v01.png";
  // Only the front of the reply is fixed here; the whole text is then reused as the expected entry
  // of both lookups.
  EXPECT_EQ(archived.rfind(R"({"version":1,"archivedPath":)" + quote(version) + R"(,"fileName":"hero_v01.png",)", 0),
            0u)
      << archived;
  EXPECT_EQ(ok("list_image_versions", R"({"task":"t","asset":"hero"})"), "[" + archived + "]");
  EXPECT_EQ(ok("find_image_versions_by_output", R"({"outputPath":)" + quote(result) + "}"), "[" + archived + "]");
  // A null asset must act like an absent one.
  EXPECT_EQ(ok("find_image_versions_by_output", R"({"outputPath":)" + quote(result) + R"(,"asset":null})"),
            "[" + archived + "]");
  // The output now differs from the archived version, so finding "first" in it at the end proves
  // that activation wrote the archived bytes back.
  EXPECT_TRUE(files::write_file_bytes(result, "second"));
  EXPECT_EQ(
      ok("activate_image_version", R"({"archivedPath":)" + quote(version) + R"(,"outputPath":)" + quote(result) + "}"),
      quote(result));
  EXPECT_EQ(*files::read_file_bytes(result), "first");
}

}  // namespace
}  // namespace marlix::testing
