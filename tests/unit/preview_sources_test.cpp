// Preview sources: the media-type table, data URLs, and resolve_preview_source with the repair of an original
// that a batch run moved into "已处理".
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "db_fixture.hpp"
#include "image_fixtures.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "preview_sources/commands.hpp"
#include "preview_sources/processed_original.hpp"
#include "support/base64.hpp"
#include "support/files.hpp"
#include "support/media_types.hpp"

namespace marlix::testing {
namespace {

namespace fs = std::filesystem;
using preview_sources::PreviewSourceRequest;

// The last extension alone counts, so "a.tar.gz" is gzip. A trailing slash is dropped first, which
// makes "dir.png/" a PNG name, while ".png" and "x." have no extension and get the default type.
TEST(MediaTypes, ByExtensionIgnoringCase) {
  const std::pair<std::string, std::string> cases[] = {
      {"a.png", "image/png"},
      {"x.JPG", "image/jpeg"},
      {"x.jpeg", "image/jpeg"},
      {"x.jpe", "image/jpeg"},
      {"x.Jfif", "image/jpeg"},
      {"x.webp", "image/webp"},
      {"x.svg", "image/svg+xml"},
      {"x.gif", "image/gif"},
      {"x.ico", "image/x-icon"},
      {"x.tiff", "image/tiff"},
      {"x.heic", "image/heic"},
      {"x.avif", "image/avif"},
      {"x.cr2", "image/x-canon-cr2"},
      {"x.NEF", "image/x-nikon-nef"},
      {"x.dng", "image/x-adobe-dng"},
      {"x.mp4", "video/mp4"},
      {"x.txt", "text/plain"},
      {"x.unknownext", "application/octet-stream"},
      {"noext", "application/octet-stream"},
      {".png", "application/octet-stream"},
      {"x.", "application/octet-stream"},
      {"a.tar.gz", "application/gzip"},
      {"dir.png/", "image/png"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(media_types::for_path(path), type) << path;
  // An extension that is not valid UTF-8 must fall through to the default type as well.
  EXPECT_EQ(media_types::for_extension("\xff"), "application/octet-stream");
}

// One left-over byte gives two digits and "==": "f" is 01100110, split into 011001 and 100000,
// which are Z and g. The last case holds bytes above 0x7F, which must be read as unsigned; its
// groups 62, 63, 63, 62 give the two non-letter digits, "+//+".
TEST(Base64, StandardAlphabetWithPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xfe", "+//+"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(base64::encode(in), out) << in;
}

// The folder is put in front of the last component. Nothing here creates these files: the answer
// follows from the text of the path, and whether a file is there is for the caller to find out. A
// path without a final name, such as "/" or "/in/..", has no such place.
TEST(ProcessedOriginal, WhereAMovedOriginalWouldBe) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/in/a.png", "/in/已处理/a.png"},
      {"/in/sub/", "/in/已处理/sub"},
      {"a.png", "已处理/a.png"},
      {"/a.png", "/已处理/a.png"},
      {"/in/已处理/a.png", std::nullopt},  // never one level deeper
      {"/", std::nullopt},
      {"/in/..", std::nullopt},
  };
  for (const auto& [path, moved] : cases) {
    const auto got = preview_sources::processed_original_path(path);
    EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, moved) << path;
  }
}

// Gives each test a folder and a database. Requests go in as JSON and replies are compared as
// whole JSON texts, so key names, key order and nulls are checked along with the values.
class PreviewSourceTest : public DbTest {
 protected:
  // Creates missing parent folders, so that a test can place a file under "in/已处理" in one call,
  // and returns the full path.
  fs::path put(const std::string& relative, const std::string& bytes) {
    const fs::path p = dir() / relative;
    fs::create_directories(p.parent_path());
    auto st = files::write_file_bytes(p, bytes);
    EXPECT_TRUE(st) << st.error();
    return p;
  }
  // A failed call becomes "error: " and its text, which cannot be mistaken for a reply: a missing
  // or undecodable picture is still a normal JSON reply with a status.
  std::string resolve(const std::string& request_json) {
    auto request = json::read_whole<PreviewSourceRequest>(request_json);
    EXPECT_TRUE(request) << request.error();
    auto r = preview_sources::resolve_preview_source(core(), *request);
    if (!r) return "error: " + r.error();
    return json::write(*r);
  }
  static std::string reply(const std::string& role, const std::string& status, const std::string& path,
                           const std::string& original, bool repaired, const std::string& message) {
    // The word null stands for a JSON null in the two path fields; other text is quoted. Role and
    // message are quoted without this exception.
    const auto text = [](const std::string& s) { return s == "null" ? s : json::quote(s); };
    return R"({"role":)" + json::quote(role) + R"(,"status":)" + json::quote(status) + R"(,"path":)" + text(path) +
           R"(,"originalPath":)" + text(original) + R"(,"repaired":)" + (repaired ? "true" : "false") +
           R"(,"message":)" + json::quote(message) + "}";
  }
};

TEST_F(PreviewSourceTest, ImageDataUrl) {
  const std::string png = flat_png(3, 2, 3);
  const fs::path a = put("a.png", png);
  EXPECT_EQ(*preview_sources::image_data_url(core(), a.string()), "data:image/png;base64," + base64::encode(png));
  EXPECT_EQ(*preview_sources::image_data_url(core(), put("x.svg", "<svg/>").string()),
            "data:image/svg+xml;base64,PHN2Zy8+");
  // 23 is the length of "data:image/jpeg;base64,". The file holds the single letter j, so the type
  // comes from the extension and the content is not decoded.
  EXPECT_EQ(preview_sources::image_data_url(core(), put("x.JPG", "j").string())->get<std::string>().substr(0, 23),
            "data:image/jpeg;base64,");
  // Real PNG bytes do not help: the name decides here, and ".txt" is no image extension.
  EXPECT_EQ(preview_sources::image_data_url(core(), put("x.txt", png).string()).error(), "不是支持的图片文件");
  EXPECT_EQ(preview_sources::image_data_url(core(), (dir() / "none.png").string()).error(), "图片文件不存在");
  // Used exactly as given: surrounding blanks are part of the name.
  EXPECT_EQ(preview_sources::image_data_url(core(), " " + a.string()).error(), "图片文件不存在");
  // A named pipe with an image name has to be turned away before it is read, as reading would wait
  // for a writer that never comes.
  const fs::path fifo = dir() / "pipe.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(preview_sources::image_data_url(core(), fifo.string()).error(), "图片文件不存在");
}

// Role and path are trimmed, and a blank path counts as none. The extension has to be an image's,
// but decoding goes by content, so a JPEG named ".png" is ready while a PNG named ".txt" is
// refused. When the file is missing, path is null and originalPath keeps what was asked for. The
// "candidate" case passes the request as an array, with its fields by position.
TEST_F(PreviewSourceTest, OutcomesWithoutRepair) {
  const fs::path ready = put("ok.png", flat_png(4, 4, 3));
  const fs::path jpeg_named_png = put("photo.png", flat_jpeg(8, 8, {1, 2, 3}));
  const fs::path png_named_txt = put("photo.txt", flat_png(4, 4, 3));
  const fs::path gif = put("a.gif", flat_gif(4, 4));
  const fs::path broken = put("broken.png", "\x89PNG\r\n\x1a\n but nothing more");
  fs::create_directories(dir() / "folder.png");
  const std::string r = ready.string();
  struct Case {
    std::string request, expected;
  } cases[] = {
      {R"({"role":"result"})", reply("result", "missing", "null", "null", false, "暂无本地图片路径")},
      {R"({"role":"result","path":null})", reply("result", "missing", "null", "null", false, "暂无本地图片路径")},
      {R"({"role":" result ","path":"  "})", reply("result", "missing", "null", "null", false, "暂无本地图片路径")},
      {R"({"role":" original ","path":)" + json::quote("  " + r + " ") + "}",
       reply("original", "ready", r, r, false, "本地图片可用")},
      {R"({"role":"reference","path":)" + json::quote(jpeg_named_png.string()) + "}",
       reply("reference", "ready", jpeg_named_png.string(), jpeg_named_png.string(), false, "本地图片可用")},
      {R"({"role":"result","path":)" + json::quote(png_named_txt.string()) + "}",
       reply("result", "decodeFailed", png_named_txt.string(), png_named_txt.string(), false, "不是支持的图片文件")},
      {R"({"role":"result","path":)" + json::quote((dir() / "folder.png").string()) + "}",
       reply("result", "missing", "null", (dir() / "folder.png").string(), false, "本地图片文件不存在")},
      {R"({"role":"result","path":)" + json::quote(gif.string()) + "}",
       reply("result", "decodeFailed", gif.string(), gif.string(), false,
             "图片解码失败: the GIF image format is not supported")},
      {R"(["candidate",)" + json::quote((dir() / "gone.png").string()) + R"(,null,null])",
       reply("candidate", "missing", "null", (dir() / "gone.png").string(), false, "本地图片文件不存在")},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve(c.request), c.expected) << c.request;
  // The signature is that of a PNG, so decoding starts and then fails in the header. Only the
  // beginning of the message is compared.
  const std::string damaged = resolve(R"({"role":"result","path":)" + json::quote(broken.string()) + "}");
  EXPECT_NE(damaged.find(R"("status":"decodeFailed")"), std::string::npos) << damaged;
  EXPECT_NE(damaged.find(R"("message":"图片解码失败: header)"), std::string::npos) << damaged;
}

TEST_F(PreviewSourceTest, MovedOriginalIsFoundAndItsItemRepairedOnlyWhileItHoldsTheOldPath) {
  add_run("vorel-1");
  add_item("vorel-1", "item-a", 0, "completed");
  add_item("vorel-1", "item-b", 1, "completed");
  const std::string old_path = (dir() / "in/a.png").string();
  const std::string moved = (dir() / "in/已处理/a.png").string();
  put("in/已处理/a.png", flat_png(4, 4, 3));
  exec("UPDATE batch_items SET original_path = '" + old_path + "' WHERE id = 'item-a'");
  exec("UPDATE batch_items SET original_path = '/elsewhere/a.png' WHERE id = 'item-b'");
  // Item and allow are pasted in as raw JSON, which lets a case send null or a quoted id with
  // blanks.
  const auto request = [&](const std::string& role, const std::string& item, const std::string& allow) {
    return R"({"role":)" + json::quote(role) + R"(,"path":)" + json::quote(old_path) + R"(,"batchItemId":)" + item +
           R"(,"allowManagedOriginalRepair":)" + allow + "}";
  };
  const std::string missing = reply("original", "missing", "null", old_path, false, "本地图片文件不存在");
  // repaired is true whenever the file was found in its new place, even where no row was changed.
  // path then names the new place and originalPath the one asked for.
  const std::string found = reply("original", "moved", moved, old_path, true, "原图已整理到已处理");

  // Not allowed, or not an original: "已处理" is not searched.
  EXPECT_EQ(resolve(request("original", R"("item-a")", "false")), missing);
  // Permission has to be an explicit true; null counts as false.
  EXPECT_EQ(resolve(request("original", R"("item-a")", "null")), missing);
  // The role is compared with its case, so "Original" gets no search, though blanks around it are
  // trimmed, as the later " original" shows.
  EXPECT_EQ(resolve(request("Original", R"("item-a")", "true")),
            reply("Original", "missing", "null", old_path, false, "本地图片文件不存在"));
  EXPECT_EQ(resolve(request("result", R"("item-a")", "true")),
            reply("result", "missing", "null", old_path, false, "本地图片文件不存在"));
  EXPECT_EQ(scalar("SELECT original_path FROM batch_items WHERE id = 'item-a'"), old_path);

  // A row that holds another path, a missing row, a blank id: "moved", nothing written.
  EXPECT_EQ(resolve(request("original", R"("item-b")", "true")), found);
  // The update applies only while the row still holds the requested path. This item points
  // elsewhere, and overwriting it would lose a path that has nothing to do with the moved file.
  EXPECT_EQ(scalar("SELECT original_path FROM batch_items WHERE id = 'item-b'"), "/elsewhere/a.png");
  EXPECT_EQ(resolve(request("original", R"("no-such-item")", "true")), found);
  EXPECT_EQ(resolve(request("original", R"("  ")", "true")), found);
  EXPECT_EQ(resolve(request("original", "null", "true")), found);
  EXPECT_EQ(scalar("SELECT original_path FROM batch_items WHERE id = 'item-a'"), old_path);

  // The row that still holds the old path is moved along.
  EXPECT_EQ(resolve(request(" original", R"(" item-a ")", "true")), found);
  // The id is trimmed before the lookup, so " item-a " reaches the row, and the stored path now
  // leads to the file directly.
  EXPECT_EQ(scalar("SELECT original_path FROM batch_items WHERE id = 'item-a'"), moved);

  // A moved file that does not decode is reported with its own path; none in "已处理" is missing.
  put("in/已处理/b.png", "not a png");
  const std::string old_b = (dir() / "in/b.png").string();
  const std::string bad =
      resolve(R"({"role":"original","path":)" + json::quote(old_b) + R"(,"allowManagedOriginalRepair":true})");
  // path names the file that was found and could not be decoded, so the user can look at it, while
  // repaired stays false.
  EXPECT_EQ(bad, reply("original", "decodeFailed", (dir() / "in/已处理/b.png").string(), old_b, false,
                       "已处理原图无法解码：图片解码失败: the file does not hold a valid PNG image"));
  const std::string old_c = (dir() / "in/已处理/c.png").string();
  // This path already lies in "已处理", so there is no further place to search and the reply is the
  // plain missing one.
  EXPECT_EQ(resolve(R"({"role":"original","path":)" + json::quote(old_c) + R"(,"allowManagedOriginalRepair":true})"),
            reply("original", "missing", "null", old_c, false, "本地图片文件不存在"));
}

// The file must exist in its new place and the id must not be blank, or the call would reply
// before it needs the table. The database error then fails the whole call instead of being hidden
// behind a "moved" reply.
TEST_F(PreviewSourceTest, ARepairThatCannotReachTheDatabaseFails) {
  put("in/已处理/a.png", flat_png(4, 4, 3));
  const std::string request = R"({"role":"original","path":)" + json::quote((dir() / "in/a.png").string()) +
                              R"(,"batchItemId":"x","allowManagedOriginalRepair":true})";
  exec("DROP TABLE batch_items");
  // The first 25 characters are "error: " with 7, "no such table: " with 15 and the first 3 of the
  // table's name.
  EXPECT_EQ(resolve(request).substr(0, 25), "error: no such table: bat");
}

}  // namespace
}  // namespace marlix::testing
