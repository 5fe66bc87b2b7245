// The canvas documents, their history, masks and exports as the page calls them, through the browser host with
// its own HOME and XDG folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>

#include "browser_host.hpp"
#include "canvas/document.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "support/base64.hpp"
#include "support/files.hpp"

namespace marlix::testing {
namespace {

namespace fs = std::filesystem;

// Gives the text as a JSON string literal, with its quotes and escapes, so it can be spliced into
// the hand-written JSON below.
std::string quote(const std::string& s) {
  return json::Value(s).dump();
}

// Builds the smallest document these tests save. The title is escaped but the id goes in raw, so
// an id with a quote or backslash would break the JSON. `extra` lands after the edges and must
// start with its own comma. The params are deliberately not in key order, which makes the sorting
// of their keys visible in an answer.
std::string doc_json(const std::string& id, const std::string& title, const std::string& extra = "") {
  return R"({"v":"marlix-canvas.v0","id":")" + id + R"(","title":)" + quote(title) +
         R"(,"nodes":[{"id":"n1","kind":"text","params":{"text":"猫","b":1,"a":[2]},"position":{"x":10,"y":2.5}}],)"
         R"("edges":[])" +
         extra + "}";
}

// The command takes the document as a string and not as an object, so its JSON is encoded a second
// time here.
std::string save_args(const std::string& doc) {
  return R"({"json":)" + quote(doc) + "}";
}

// All tests of the suite talk to one host and share its canvas folder. They stay apart by using
// their own document ids, and a test that needs a folder or a history must make it itself, since
// the listing test empties the whole folder.
class CanvasStoreHostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { host_ = new BrowserHost(); }
  static void TearDownTestSuite() {
    delete host_;
    host_ = nullptr;
  }
  static BrowserHost& host() { return *host_; }
  static fs::path canvases() { return host().data_dir() / "canvases"; }
  // Calls a command that must succeed. A failure is recorded but does not end the test, so the
  // value is returned either way. Arguments are cut to 300 bytes to keep failure messages
  // readable.
  static std::string ok(const std::string& command, const std::string& args = "{}") {
    const auto r = host().call(command, args);
    EXPECT_TRUE(r.ok) << command << " " << args.substr(0, 300) << ": " << r.error;
    return r.value_json;
  }
  // The counterpart for a command that must be refused: gives its error text, and shows the start
  // of the answer if it succeeded after all.
  static std::string error(const std::string& command, const std::string& args) {
    const auto r = host().call(command, args);
    EXPECT_FALSE(r.ok) << command << " " << args.substr(0, 300) << " answered " << r.value_json.substr(0, 300);
    return r.error;
  }
  static json::Value versions(const std::string& id) {
    return json::Value::parse(ok("canvas_list_versions", R"({"id":")" + id + R"("})"));
  }
  // Every file under the canvas folder with its bytes: what a refused command must leave as it was.
  static std::map<std::string, std::string> snapshot() {
    std::map<std::string, std::string> out;
    // With the error code, a canvas folder that does not exist gives an end iterator and so an
    // empty map, where the plain constructor would throw.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(canvases(), ec); it != fs::recursive_directory_iterator(); ++it) {
      // Folders are recorded too, so a refused command that left only an empty folder behind would
      // still show up as a difference.
      out[it->path().string()] = it->is_regular_file() ? read_text_file(it->path()) : "<dir>";
    }
    return out;
  }
  static BrowserHost* host_;
};
BrowserHost* CanvasStoreHostTest::host_ = nullptr;

TEST_F(CanvasStoreHostTest, ANewDocumentIsStampedOnceAndStoredInThePrettyForm) {
  const auto reply = json::Value::parse(ok("canvas_save_doc", save_args(doc_json("fresh", "新画布"))));
  const std::string created = reply["created_at"];
  // The document was sent without timestamps, so both are taken from the same save.
  EXPECT_EQ(reply["updated_at"], created);
  EXPECT_TRUE(std::regex_match(created, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << created;
  // The keys were sent as text, b, a and come back as a, b, text.
  EXPECT_EQ(reply["nodes"][0]["params"].dump(), R"({"a":[2],"b":1,"text":"猫"})");
  // The file is the pretty form of exactly the answered document.
  EXPECT_EQ(read_text_file(canvases() / "fresh.json"), json::write_pretty(reply));
  // Loading answers the file's text itself as one JSON string, hence the quoting around the pretty
  // form.
  EXPECT_EQ(ok("canvas_load_doc", R"({"id":"fresh"})"), quote(json::write_pretty(reply)));
  EXPECT_FALSE(fs::exists(canvases() / "fresh.pending"));
  // A first save replaces nothing, so there is no older version to keep.
  EXPECT_EQ(versions("fresh").size(), 0u);

  // A later save keeps created_at when the page sends it back, and takes it afresh when blank.
  auto again = reply;
  again["created_at"] = "2001-01-01T00:00:00Z";
  EXPECT_EQ(json::Value::parse(ok("canvas_save_doc", save_args(again.dump())))["created_at"], "2001-01-01T00:00:00Z");
  // Blank includes a value of spaces only, not just an empty one.
  again["created_at"] = "  ";
  const auto restamped = json::Value::parse(ok("canvas_save_doc", save_args(again.dump())));
  EXPECT_EQ(restamped["created_at"], restamped["updated_at"]);
}

TEST_F(CanvasStoreHostTest, TheHistoryKeepsTheTwentyNewestOlderVersionsCompactly) {
  // Titles with the characters the writer escapes, so the compact file is checked against them too.
  const auto title = [](std::size_t i) { return "t" + std::to_string(i) + " \"引\\号\" \n\t"; };
  // 25 saves, t0 to t24. Each save after the first puts the version it replaces into the history,
  // which makes 24 older ones, t0 to t23. The limit of 20 drops t0 to t3, so entry k is t(k+4) and
  // the last entry is t23; t24 is the document itself.
  for (std::size_t i = 0; i <= 24; ++i) ok("canvas_save_doc", save_args(doc_json("hist", title(i))));
  const auto list = versions("hist");
  ASSERT_EQ(list.size(), 20u);
  for (std::size_t k = 0; k < 20; ++k) EXPECT_EQ(list[k]["title"], title(k + 4)) << "oldest first";
  const fs::path file = canvases() / "versions" / "hist.json";
  const std::string text = read_text_file(file);
  EXPECT_EQ(text, list.dump()) << "compact, no final line break";
  // The titles contain line breaks, so this also shows that they are written escaped and not raw.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_TRUE(list[19].contains("updated_at"));

  // Changes of assets, variables or timestamps alone add no entry.
  ok("canvas_save_doc", save_args(doc_json("hist", title(24), R"(,"assets":[{"id":"a","kind":"image","src":"/x"}])")));
  // This save also drops the asset the one before added, so a removal is covered along with an
  // addition.
  ok("canvas_save_doc", save_args(doc_json("hist", title(24), R"(,"variables":[{"name":"v","default":1}])")));
  EXPECT_EQ(read_text_file(file), text);
  // Params in another key order are the same params.
  auto reordered = json::Value::parse(doc_json("hist", title(24)));
  // Same keys and values as doc_json sends, in another order. A comparison of raw text would see a
  // change here and add an entry.
  reordered["nodes"][0]["params"] = json::Value::parse(R"({"b":1,"text":"猫","a":[2]})");
  ok("canvas_save_doc", save_args(reordered.dump()));
  EXPECT_EQ(read_text_file(file), text);
  EXPECT_FALSE(fs::exists(canvases() / "versions" / "hist.json.tmp"));

  // The history outlives the document, as do its masks, and a first save under the same id adds nothing to it.
  const std::string mask = json::Value::parse(
      ok("canvas_save_mask", R"({"canvasId":"hist","dataUrl":"data:image/png;base64,iVBORw0KGgo="})"));
  // Only the document goes. Its mask and history stay on disk, which the checks below rely on.
  ok("canvas_delete_doc", R"({"id":"hist"})");
  EXPECT_TRUE(fs::is_regular_file(mask));
  EXPECT_FALSE(fs::exists(canvases() / "hist.json"));
  // Deleting twice is an error and not a silent success.
  EXPECT_EQ(error("canvas_delete_doc", R"({"id":"hist"})"), "画布文档不存在: hist");
  EXPECT_EQ(error("canvas_load_doc", R"({"id":"hist"})"), "画布文档不存在: hist");
  EXPECT_EQ(versions("hist").size(), 20u);
  // With the document gone there is no stored version to snapshot, so the old history stays byte
  // for byte. The next save replaces "reborn", which becomes the newest entry at index 19 and
  // pushes out the oldest, t4.
  ok("canvas_save_doc", save_args(doc_json("hist", "reborn")));
  EXPECT_EQ(read_text_file(file), text);
  ok("canvas_save_doc", save_args(doc_json("hist", "reborn 2")));
  EXPECT_EQ(versions("hist")[19]["title"], "reborn");
}

TEST_F(CanvasStoreHostTest, ACorruptHistoryFailsEverySaveThatNeedsASnapshot) {
  // Text that is no JSON, an empty file, a byte order mark before valid JSON, a second value after
  // the first, and an entry with the same key twice. Each must count as corrupt, not as an empty
  // history.
  const std::string cases[] = {"x", "", "\xEF\xBB\xBF[]", "[][]",
                               R"([{"v":"x","id":"c","title":"a","title":"b","nodes":[],"edges":[]}])"};
  for (const auto& history : cases) {
    // Works without a history in every round: the first one has no stored document, and later ones
    // find "base" stored with only its variables differing, so no snapshot is needed.
    ok("canvas_save_doc", save_args(doc_json("bad", "base")));
    fs::create_directories(canvases() / "versions");
    write_text_file(canvases() / "versions" / "bad.json", history);
    const std::string stored = read_text_file(canvases() / "bad.json");
    // A new title needs a snapshot, so the history has to be read before anything is written.
    const std::string e = error("canvas_save_doc", save_args(doc_json("bad", "changed")));
    EXPECT_TRUE(std::regex_match(e, std::regex("读取画布历史失败: .* at line \\d+ column \\d+"))) << e;
    EXPECT_EQ(read_text_file(canvases() / "bad.json"), stored) << "nothing written";
    EXPECT_EQ(read_text_file(canvases() / "versions" / "bad.json"), history) << "never repaired";
    // Listing and saving read the history the same way, so they report the same text.
    EXPECT_EQ(error("canvas_list_versions", R"({"id":"bad"})"), e);
    // Only variables differ from the stored document, so the save needs no snapshot and goes
    // through although the history is still corrupt.
    ok("canvas_save_doc", save_args(doc_json("bad", "base", R"(,"variables":[{"name":"v"}])")));
    fs::remove(canvases() / "versions" / "bad.json");
  }
  write_text_file(canvases() / "versions" / "bad.json", "");
  EXPECT_EQ(error("canvas_list_versions", R"({"id":"bad"})"),
            "读取画布历史失败: EOF while parsing a value at line 1 column 0");
  fs::remove(canvases() / "versions" / "bad.json");
}

TEST_F(CanvasStoreHostTest, BadIdsAndBadDocumentsAreRefusedWithNothingWritten) {
  // Listing creates the canvas folder if it is missing, so its creation cannot appear as a
  // difference between the two snapshots.
  ok("canvas_list_docs");
  const auto before = snapshot();
  // Empty, a space, a step up out of the folder, a path separator, and a letter outside ASCII.
  for (const std::string id : {"", "a b", "../x", "a/b", "猫"}) {
    const std::string expected =
        id.empty() ? "画布 id 不能为空" : "画布 id 含非法字符（仅允许字母、数字、-、_）: " + id;
    const std::string arg = quote(id);
    EXPECT_EQ(error("canvas_load_doc", R"({"id":)" + arg + "}"), expected);
    EXPECT_EQ(error("canvas_delete_doc", R"({"id":)" + arg + "}"), expected);
    EXPECT_EQ(error("canvas_list_versions", R"({"id":)" + arg + "}"), expected);
    // The document's own checks come first and name an empty id in their words.
    EXPECT_EQ(error("canvas_save_doc", save_args(doc_json(id, "t"))), id.empty() ? "画布文档 id 不能为空" : expected);
    // The data URL has no payload and would be refused by itself, so getting the id's error shows
    // that the id is checked first.
    EXPECT_EQ(error("canvas_save_mask", R"({"canvasId":)" + arg + R"(,"dataUrl":"data:image/png;base64,"})"), expected);
    EXPECT_EQ(error("canvas_export_doc", R"({"id":)" + arg + R"(,"dir":"/tmp"})"), expected);
  }
  struct Bad {
    std::string doc;
    std::string error;
  };
  // The positions are part of the contract. A missing field is only known once the object closes,
  // and column 55 is the closing brace. "not json" starts like null and fails at its second
  // letter, column 2.
  const Bad bad[] = {
      {R"({"v":"marlix-canvas.v0","id":"d","nodes":[],"edges":[]})",
       "画布文档解析失败: missing field `title` at line 1 column 55"},
      {"not json", "画布文档解析失败: expected ident at line 1 column 2"},
  };
  for (const auto& b : bad) EXPECT_EQ(error("canvas_save_doc", save_args(b.doc)), b.error);
  EXPECT_EQ(error("canvas_save_doc", R"({"json":5})"),
            "invalid args `json` for command `canvas_save_doc`: invalid type: integer `5`, expected a string");
  // Compares paths and bytes of the whole folder, so a stray temporary file would fail this as
  // much as a changed document.
  EXPECT_EQ(snapshot(), before);
}

TEST_F(CanvasStoreHostTest, AFailedReplaceAnswersItsTextAndLeavesThePendingFile) {
  // A folder in the document's place: the new text is written beside it, and the rename over it fails.
  fs::create_directories(canvases() / "blocked.json" / "inside");
  EXPECT_EQ(error("canvas_save_doc", save_args(doc_json("blocked", "t"))),
            "保存画布文档失败: Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(canvases() / "blocked.json" / "inside"));
  // The pending file holds the complete new text, since the failure came only at the rename.
  const auto pending = json::Value::parse(read_text_file(canvases() / "blocked.pending"));
  EXPECT_EQ(pending["title"], "t");
  fs::remove_all(canvases() / "blocked.json");
  // The leftover pending file does not stand in the way of the next save, which ends with none.
  ok("canvas_save_doc", save_args(doc_json("blocked", "t")));
  EXPECT_FALSE(fs::exists(canvases() / "blocked.pending"));
}

TEST_F(CanvasStoreHostTest, LinksPlantedWhereTheStoreWritesLeadNowhere) {
  TempDir outside;
  const fs::path target = outside.path() / "target";
  const fs::path folder = outside.path() / "folder";
  const fs::path history_dir = canvases() / "versions";
  const std::string not_a_folder = "Not a directory (os error 20)";
  const std::string mask_args = R"(,"dataUrl":"data:image/png;base64,iVBORw0KGgo="})";
  // One attack point per row: `plant` puts the link in place, the command runs against it, and
  // `unplant` restores what later rows and tests need. The command's arguments repeat the id, so
  // the two must be kept in step.
  struct Case {
    std::string id;
    std::function<void(const std::string&id)> plant, unplant;
    std::string command, args;
    std::string error;  // empty: the command succeeds
  };
  const auto nothing = [](const std::string&) {};
  const Case cases[] = {
      // Temporary files: the link goes, the file is made anew beside it, and the save succeeds.
      {"ln-pending", [&](const std::string& id) { fs::create_symlink(target, canvases() / (id + ".pending")); },
       nothing, "canvas_save_doc", save_args(doc_json("ln-pending", "changed")), ""},
      {"ln-tmp",
       [&](const std::string& id) {
         // The history folder may not exist yet when this test runs alone, and the link needs a
         // parent.
         fs::create_directories(history_dir);
         fs::create_symlink(target, history_dir / (id + ".json.tmp"));
       },
       nothing, "canvas_save_doc", save_args(doc_json("ln-tmp", "changed")), ""},
      // Working folders: a link in their place is refused with the system's text.
      {"ln-versions",
       [&](const std::string&) {
         fs::create_directories(history_dir);
         // The real history is moved aside first, because a link cannot be created where a name is
         // already taken.
         fs::rename(history_dir, canvases() / "versions.aside");
         fs::create_symlink(folder, history_dir);
       },
       [&](const std::string&) {
         // Removing a symbolic link removes the link and not the folder it points to, so the real
         // history can take its place again.
         fs::remove(history_dir);
         fs::rename(canvases() / "versions.aside", history_dir);
       },
       "canvas_save_doc", save_args(doc_json("ln-versions", "changed")), not_a_folder},
      {"ln-inputs",
       [&](const std::string&) {
         // Masks may not have been saved yet, in which case there is no folder to move aside or to
         // bring back.
         if (fs::exists(canvases() / "inputs")) fs::rename(canvases() / "inputs", canvases() / "inputs.aside");
         fs::create_symlink(folder, canvases() / "inputs");
       },
       [&](const std::string&) {
         fs::remove(canvases() / "inputs");
         if (fs::exists(canvases() / "inputs.aside")) fs::rename(canvases() / "inputs.aside", canvases() / "inputs");
       },
       "canvas_save_mask", R"({"canvasId":"ln-inputs")" + mask_args, not_a_folder},
      {"ln-mask-folder",
       [&](const std::string& id) {
         fs::create_directories(canvases() / "inputs");
         // This link is not taken away afterwards; it blocks only the masks of this one id, which
         // nothing else uses.
         fs::create_symlink(folder, canvases() / "inputs" / id);
       },
       nothing, "canvas_save_mask", R"({"canvasId":"ln-mask-folder")" + mask_args, not_a_folder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    fs::create_directories(folder);
    // The target exists with known bytes, so a write that followed a link would change them. The
    // folder starts empty for the same reason.
    write_text_file(target, "keep");
    // The base version makes the later save a real replacement, which has to write both the
    // history and the document.
    ok("canvas_save_doc", save_args(doc_json(c.id, "base")));
    const std::string stored = read_text_file(canvases() / (c.id + ".json"));
    c.plant(c.id);
    const auto r = host().call(c.command, c.args);
    // Runs before the checks, so the paths read below lead to the real folders again.
    c.unplant(c.id);
    EXPECT_EQ(read_text_file(target), "keep");
    EXPECT_TRUE(fs::is_empty(folder)) << "nothing written through a link";
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok) << r.error;
      EXPECT_FALSE(fs::is_symlink(canvases() / (c.id + ".json")));
      EXPECT_EQ(json::Value::parse(read_text_file(canvases() / (c.id + ".json")))["title"], "changed");
      // symlink_status looks at the name itself without following it, so a link left behind is
      // found even if it led to nothing.
      EXPECT_FALSE(fs::exists(fs::symlink_status(canvases() / (c.id + ".pending"))));
      EXPECT_FALSE(fs::exists(fs::symlink_status(history_dir / (c.id + ".json.tmp"))));
      // The one entry is the base version: the snapshot was really written and not skipped because
      // of the link.
      EXPECT_EQ(versions(c.id).size(), 1u);
    } else {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.error, c.error);
      EXPECT_EQ(read_text_file(canvases() / (c.id + ".json")), stored) << "the stored document stays";
    }
  }
}

TEST_F(CanvasStoreHostTest, TheListingSkipsWhatIsNoDocumentAndSortsNewestFirst) {
  const fs::path dir = host().data_dir() / "canvases";
  // Empties the folder all tests share, so the listing below holds exactly the files written here.
  fs::remove_all(dir);
  fs::create_directories(dir / "versions");
  // These documents are written straight to disk, which lets each carry a chosen time.
  const auto stamped = [](const std::string& id, const std::string& at) {
    auto v = json::Value::parse(doc_json(id, "T" + id));
    v["updated_at"] = at;
    return v.dump();
  };
  // The two with equal times are written b first, yet a is listed first.
  write_text_file(dir / "b.json", stamped("b", "2026-01-01T00:00:00Z"));
  write_text_file(dir / "a.json", stamped("a", "2026-01-01T00:00:00Z"));
  // The file name and the id differ on purpose: the listing answers the id inside the document.
  write_text_file(dir / "z.json", stamped("other-id", "2026-05-01T00:00:00Z"));
  write_text_file(dir / "old.json", stamped("old", "2025-01-01T00:00:00Z"));
  // This one and d.JSON carry the newest time of all, so they would head the list if their endings
  // were accepted. The match on .json is case-sensitive.
  write_text_file(dir / "c.pending", stamped("c", "2027-01-01T00:00:00Z"));
  write_text_file(dir / "d.JSON", stamped("d", "2027-01-01T00:00:00Z"));
  // Truncated JSON, an unknown format mark and a folder with a document's name are each passed
  // over without failing the whole listing.
  write_text_file(dir / "broken.json", R"({"v":"marlix-canvas.v0")");
  write_text_file(dir / "invalid.json", R"({"v":"other","id":"i","title":"","nodes":[],"edges":[]})");
  fs::create_directories(dir / "folder.json");
  EXPECT_EQ(ok("canvas_list_docs"), R"([{"id":"other-id","title":"Tother-id","updated_at":"2026-05-01T00:00:00Z"},)"
                                    R"({"id":"a","title":"Ta","updated_at":"2026-01-01T00:00:00Z"},)"
                                    R"({"id":"b","title":"Tb","updated_at":"2026-01-01T00:00:00Z"},)"
                                    R"({"id":"old","title":"Told","updated_at":"2025-01-01T00:00:00Z"}])");
  fs::remove_all(dir);
  EXPECT_EQ(ok("canvas_list_docs"), "[]") << "a removed data folder is made again";
  EXPECT_TRUE(fs::is_directory(dir));
}

TEST_F(CanvasStoreHostTest, MaskDataUrlsAreCheckedAndEachSaveGetsItsOwnFile) {
  // A PNG signature and four more bytes. This is no image that could be decoded, yet it is
  // accepted below, so the check does not reach into the picture itself.
  const std::string png(std::string("\x89PNG\r\n\x1a\n", 8) + "rest");
  const std::string good = "data:image/png;base64," + base64::encode(png);
  struct Case {
    std::string url;
    std::string error;
  };
  // The prefix is matched exactly, comma and case included, before the payload is decoded. Then
  // come the decoder's own texts: the line break is symbol 10 at offset 4; nine symbols are no
  // whole number of groups; in "iVBORw1=" the last symbol, "1" (code 49), sets bits that belong to
  // no byte; and six symbols lack their "==".
  const Case cases[] = {
      {"data:image/jpeg;base64," + base64::encode(png), "蒙版必须为 PNG"},
      {"DATA:IMAGE/PNG;BASE64," + base64::encode(png), "蒙版必须为 PNG"},
      {"data:image/png;base64", "蒙版必须为 PNG"},
      {"data:image/png;base64,", "蒙版格式或大小无效"},
      {"data:image/png;base64," + base64::encode("\xFF\xD8\xFF\xE0 jpeg bytes"), "蒙版格式或大小无效"},
      {"data:image/png;base64,iVBO\nRw0K", "Invalid symbol 10, offset 4."},
      {"data:image/png;base64,iVBORw0KG", "Invalid input length: 9"},
      {"data:image/png;base64,iVBORw1=", "Invalid last symbol 49, offset 6."},
      {"data:image/png;base64,iVBORw", "Invalid padding"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error("canvas_save_mask", R"({"canvasId":"m1","dataUrl":)" + quote(c.url) + "}"), c.error) << c.url;
  }
  EXPECT_FALSE(fs::exists(canvases() / "inputs" / "m1")) << "no folder for a refused mask";
  std::set<std::string> paths;
  // The saves follow one another at once, so names taken from a coarse clock alone would collide.
  // The set at the end counts five different paths.
  for (int i = 0; i < 5; ++i) {
    const std::string path =
        json::Value::parse(ok("canvas_save_mask", R"({"canvasId":"m1","dataUrl":)" + quote(good) + "}"));
    EXPECT_TRUE(std::regex_match(fs::path(path).filename().string(), std::regex(R"(mask-\d+\.png)"))) << path;
    EXPECT_EQ(fs::path(path).parent_path(), canvases() / "inputs" / "m1");
    EXPECT_EQ(read_text_file(path), png);
    paths.insert(path);
  }
  EXPECT_EQ(paths.size(), 5u);
}

TEST_F(CanvasStoreHostTest, ExportsCopyByteForByteAndNumberClashingNames) {
  ok("canvas_save_doc", save_args(doc_json("exp", "导出")));
  // Neither of these two folders exists yet, so the export has to create both.
  const fs::path out = host().home() / "out" / "deep";
  const std::string target =
      json::Value::parse(ok("canvas_export_doc", R"({"id":"exp","dir":)" + quote(out.string()) + "}"));
  EXPECT_EQ(target, (out / "exp.json").string());
  EXPECT_EQ(read_text_file(target), read_text_file(canvases() / "exp.json"));
  // An exported document overwrites its namesake, unlike exported results, which get a number
  // instead.
  write_text_file(out / "exp.json", "older copy");
  ok("canvas_export_doc", R"({"id":"exp","dir":)" + quote(out.string()) + "}");
  EXPECT_EQ(read_text_file(target), read_text_file(canvases() / "exp.json")) << "an older copy is replaced";
  // Both the id and the folder are wrong here, and the missing document is reported first.
  EXPECT_EQ(error("canvas_export_doc", R"({"id":"nope","dir":"  "})"), "画布文档不存在: nope");
  EXPECT_EQ(error("canvas_export_doc", R"({"id":"exp","dir":" \t"})"), "导出目录不能为空");
  EXPECT_EQ(error("canvas_export_results", R"({"canvasId":"nope","dir":"/tmp"})"), "画布文档不存在: nope");
  // A relative folder would land wherever the host happens to run.
  EXPECT_EQ(error("canvas_export_doc", R"({"id":"exp","dir":"out"})"), "创建导出目录失败: 导出目录必须是绝对路径");
  EXPECT_EQ(error("canvas_export_results", R"({"canvasId":"exp","dir":"out"})"),
            "创建导出目录失败: 导出目录必须是绝对路径");

  // Results: three files named result.png, one twice, a blank one, archive.tar.gz and .hidden against copies
  // already there and against this export's own copies.
  const fs::path src = host().home() / "src";
  // Three files share one name and differ in content, so each copy can be traced to its source.
  for (const char* d : {"a", "b", "c"}) {
    fs::create_directories(src / d);
    write_text_file(src / d / "result.png", std::string("png ") + d);
  }
  write_text_file(src / "archive.tar.gz", "tgz");
  write_text_file(src / ".hidden", "hidden");
  const auto node = [](const std::string& id, const std::string& path) {
    return R"({"id":")" + id + R"(","kind":"text_to_image","params":{"result_path":)" + quote(path) +
           R"(},"position":{"x":0,"y":0}})";
  };
  const std::string doc =
      R"({"v":"marlix-canvas.v0","id":"res","title":"r","edges":[],"nodes":[)" +
      node("n1", (src / "a/result.png").string()) + "," + node("n2", (src / "b/result.png").string()) + "," +
      node("n3", (src / "a/result.png").string()) + "," + node("n4", "   ") + "," +
      node("n5", (src / "c/result.png").string()) + "," + node("n6", (src / "archive.tar.gz").string()) + "," +
      node("n7", (src / ".hidden").string()) + "]}";
  ok("canvas_save_doc", save_args(doc));
  const fs::path dest = host().home() / "results-out";
  fs::create_directories(dest);
  // Every name the export would choose first is taken in advance, so each copy has to be numbered,
  // starting at 2.
  write_text_file(dest / "result.png", "there before");
  write_text_file(dest / "archive.tar.gz", "x");
  write_text_file(dest / ".hidden", "x");
  const auto copies =
      json::Value::parse(ok("canvas_export_results", R"({"canvasId":"res","dir":)" + quote(dest.string()) + "}"));
  // n1 becomes result_2 and n2 result_3. n3 repeats the path of n1 and n4 is blank, so both are
  // skipped without using up a number, and n5 becomes result_4. The number goes before the last
  // extension only, giving archive.tar_2.gz, and at the end of .hidden, whose leading dot starts
  // no extension.
  EXPECT_EQ(copies, (json::Value{(dest / "result_2.png").string(), (dest / "result_3.png").string(),
                                 (dest / "result_4.png").string(), (dest / "archive.tar_2.gz").string(),
                                 (dest / ".hidden_2").string()}));
  EXPECT_EQ(read_text_file(dest / "result.png"), "there before");
  EXPECT_EQ(read_text_file(dest / "result_2.png"), "png a");
  EXPECT_EQ(read_text_file(dest / "result_4.png"), "png c");

  // A missing source stops the export with its text; the copies before it stay.
  fs::remove(src / "b" / "result.png");
  // A fresh folder, so the first copy keeps its plain name.
  const fs::path dest2 = host().home() / "results-out-2";
  const std::string e = error("canvas_export_results", R"({"canvasId":"res","dir":)" + quote(dest2.string()) + "}");
  EXPECT_EQ(e, "导出结果文件失败 " + (src / "b/result.png").string() + ": No such file or directory (os error 2)");
  EXPECT_EQ(read_text_file(dest2 / "result.png"), "png a");
  // The export stops at n2, so the file of n5, which does exist, is not copied either.
  EXPECT_FALSE(fs::exists(dest2 / "result_2.png"));
}

}  // namespace
}  // namespace marlix::testing
