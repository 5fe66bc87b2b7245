// The document store in process: the history through the cache of what was last written, the save after a run,
// and masks at their size bounds and in one clock tick.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>

#include "canvas/exports.hpp"
#include "canvas/node_inputs.hpp"
#include "canvas/store.hpp"
#include "canvas/validation.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "support/base64.hpp"
#include "temp_dir.hpp"

namespace marlix::canvas {
namespace {

namespace fs = std::filesystem;
using testing::read_text_file;
using testing::write_text_file;

std::string doc_json(const std::string& title, const std::string& text = "x") {
  return R"({"v":"marlix-canvas.v0","id":"c1","title":")" + title +
         R"(","nodes":[{"id":"n1","kind":"text_to_image","params":{"prompt":")" + text +
         R"("},"position":{"x":0,"y":0}}],"edges":[]})";
}

struct Store {
  testing::TempDir tmp;
  CanvasLocks locks;
  fs::path dir() const { return tmp.path(); }
  fs::path history() const { return tmp.path() / "versions" / "c1.json"; }
  Result<CanvasDocument> save(const std::string& text, const std::string& time = "2026-01-01T00:00:00Z") {
    return save_canvas_document(locks, dir(), text, time);
  }
};

TEST(CanvasStore, TheHistoryFollowsChangesMadeBehindTheProcesssBack) {
  Store s;
  ASSERT_TRUE(s.save(doc_json("a")));
  ASSERT_TRUE(s.save(doc_json("b")));
  ASSERT_TRUE(s.save(doc_json("c")));
  ASSERT_EQ(read_canvas_history(s.dir(), "c1")->size(), 2u);

  // Someone else rewrites the history (an unknown key, integers): it is read afresh and normalised.
  write_text_file(s.history(), R"([{"v":"marlix-canvas.v0","id":"c1","title":"ext","nodes":[],"edges":[],"extra":1}])");
  // And the stored document: its bytes differ from what was written, so it is the one snapshotted.
  write_text_file(s.dir() / "c1.json", doc_json("outside"));
  ASSERT_TRUE(s.save(doc_json("d")));
  const auto list = read_canvas_history(s.dir(), "c1");
  ASSERT_TRUE(list.has_value()) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].title, "ext");
  EXPECT_EQ((*list)[1].title, "outside");
  EXPECT_EQ(read_text_file(s.history()).find("extra"), std::string::npos);

  // A corruption after a cached write still fails the next changing save, with the reader's text.
  write_text_file(s.history(), read_text_file(s.history()) + "x");
  const auto refused = s.save(doc_json("e"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().rfind("读取画布历史失败: trailing characters at line 1 column", 0), 0u) << refused.error();
  EXPECT_EQ(read_canvas_doc_text(s.dir(), "c1").value(),
            json::write_pretty(canvas_document_to_value(*s.save(doc_json("d")))));
}

TEST(CanvasStore, AStoredFileWrittenElsewhereEntersTheHistoryInTheStoresOwnForm) {
  Store s;
  ASSERT_TRUE(s.save(doc_json("a")));
  // By hand: white space the writer never makes, an unknown key, unsorted params, a number in another form.
  write_text_file(s.dir() / "c1.json",
                  "{\"v\":\t\"marlix-canvas.v0\",\"id\":\"c1\",\"note\":1,\"title\":\"hand\",\"nodes\":[{\"id\":\"n1\","
                  "\"kind\":\"text_to_image\",\"params\":{\"z\":1e2,\"a\":\"x\"},\"position\":{\"x\":0,\"y\":0}}],"
                  "\"edges\":[]}\r\n");
  ASSERT_TRUE(s.save(doc_json("b")));
  EXPECT_EQ(read_text_file(s.history()),
            R"([{"v":"marlix-canvas.v0","id":"c1","title":"hand","nodes":[{"id":"n1","kind":"text_to_image",)"
            R"("params":{"a":"x","z":100.0},"position":{"x":0.0,"y":0.0}}],"edges":[],"assets":[],"variables":[]}])");
}

TEST(CanvasStore, TheSaveAfterARunKeepsAPageSaveMadeMeanwhile) {
  Store s;
  ASSERT_TRUE(s.save(doc_json("start")));
  const CanvasDocument run_copy = *parse_canvas_document(*read_canvas_doc_text(s.dir(), "c1"));
  ASSERT_TRUE(s.save(doc_json("edited by the page", "new prompt")));
  const auto mark = [](CanvasDocument& d) { record_canvas_run_failure(d, "n1", "boom"); };
  const auto has_n1 = [](const CanvasDocument& d) { return find_canvas_node(d, "n1") != nullptr; };
  ASSERT_TRUE(save_canvas_after_change(s.locks, s.dir(), run_copy, has_n1, mark, "2026-01-02T00:00:00Z"));
  auto stored = parse_canvas_document(*read_canvas_doc_text(s.dir(), "c1"));
  EXPECT_EQ(stored->title, "edited by the page");
  EXPECT_EQ(stored->nodes[0].params["prompt"], "new prompt");
  EXPECT_EQ(stored->nodes[0].params["run_error"], "boom");
  EXPECT_EQ(stored->updated_at, "2026-01-02T00:00:00Z");

  // The page removed the node meanwhile: the run's own copy is recorded and saved, the page's version kept in the
  // history.
  ASSERT_TRUE(s.save(R"({"v":"marlix-canvas.v0","id":"c1","title":"emptied","nodes":[],"edges":[]})"));
  ASSERT_TRUE(save_canvas_after_change(s.locks, s.dir(), run_copy, has_n1, mark, "2026-01-03T00:00:00Z"));
  stored = parse_canvas_document(*read_canvas_doc_text(s.dir(), "c1"));
  EXPECT_EQ(stored->title, "start");
  EXPECT_EQ(stored->nodes[0].params["run_status"], "failed");
  EXPECT_EQ(read_canvas_history(s.dir(), "c1")->back().title, "emptied");
}

TEST(CanvasMasks, SizeBoundsAndManySavesInOneTick) {
  std::string png(kMaxMaskBytes, 'x');
  png.replace(0, 8, std::string("\x89PNG\r\n\x1a\n", 8));
  const auto largest = decode_mask_data_url(std::string(kMaskDataUrlPrefix) + base64::encode(png));
  ASSERT_TRUE(largest.has_value());
  EXPECT_EQ(largest->size(), 33554432u);
  png.push_back('x');
  EXPECT_EQ(decode_mask_data_url(std::string(kMaskDataUrlPrefix) + base64::encode(png)).error(), "蒙版格式或大小无效");
  EXPECT_EQ(
      decode_mask_data_url(std::string(kMaskDataUrlPrefix) + base64::encode(std::string("\x89PNG\r\n\x1a", 7))).error(),
      "蒙版格式或大小无效");

  testing::TempDir tmp;
  const auto tick = std::chrono::system_clock::now();
  std::set<std::string> paths;
  for (int i = 0; i < 50; ++i) {
    const std::string bytes = std::string("\x89PNG\r\n\x1a\n", 8) + std::to_string(i);
    const auto path = save_canvas_mask(tmp.path(), "c1", bytes, tick);
    ASSERT_TRUE(path.has_value()) << path.error();
    EXPECT_EQ(read_text_file(*path), bytes) << "no save overwrote another";
    paths.insert(*path);
  }
  EXPECT_EQ(paths.size(), 50u);
}

}  // namespace
}  // namespace marlix::canvas
