// The document store in process: the history through the cache of what was last written, the save after a run,
// and masks at their size bounds and in one clock tick.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>

#include "canvas/content.hpp"
#include "canvas/document_text.hpp"
#include "canvas/exports.hpp"
#include "canvas/layout.hpp"
#include "canvas/node_inputs.hpp"
#include "canvas/own_files.hpp"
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
    auto saved = save_canvas_document(locks, dir(), text, time);
    if (!saved) return fail(saved.error());
    return document_of(**saved);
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

// The page's text of a canvas of five sized nodes after `step` edits: one node more dragged at every third step, the
// title at the steps after those, a variable (no version) at the others. Coordinates and sizes are plain numbers, as
// the page writes them where the file holds 300.0.
std::string page_doc(int step) {
  int x[5] = {0, 300, 600, 900, 1200};
  int title = 0;
  for (int s = 1; s <= step; ++s) {
    if (s % 3 == 0) x[(s / 3) % 5] += 10;
    if (s % 3 == 1) ++title;
  }
  std::string nodes;
  for (int i = 0; i < 5; ++i) {
    nodes += std::string(i ? "," : "") + R"({"id":"n)" + std::to_string(i) +
             R"(","kind":"text_to_image","params":{"prompt":"第 )" + std::to_string(i) + R"( 张","seed":7},)" +
             R"("position":{"x":)" + std::to_string(x[i]) + R"(,"y":1.5},"size":{"width":240,"height":160}})";
  }
  return R"({"v":"marlix-canvas.v0","id":"c1","title":"t)" + std::to_string(title) + R"(","nodes":[)" + nodes +
         R"(],"edges":[],"variables":[{"name":"v","default":)" + std::to_string(step) + "}]}";
}

std::string time_of(int step) {
  return "2026-01-01T00:00:" + std::string(step < 10 ? "0" : "") + std::to_string(step) + "Z";
}

// The history file holding `entries`, oldest first.
std::string history_text(const std::vector<std::string>& entries) {
  std::string history = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) history += (i ? "," : "") + entries[i];
  return history + "]";
}

TEST(CanvasStore, TheFirstSaveAfterAStartWritesWhatALaterSaveWrites) {
  // One process for all saves, a new start before each, and a new start whose load prepared the save before each;
  // and the history each must hold, from the stored documents themselves.
  Store kept, restarted, loaded;
  std::vector<std::string> expected;
  for (int step = 0; step < 33; ++step) {
    SCOPED_TRACE(step);
    const std::string text = page_doc(step);
    if (step > 0) {
      const auto before = parse_canvas_document(read_text_file(kept.dir() / "c1.json"));
      ASSERT_TRUE(before.has_value());
      const auto next = parse_canvas_document(text);
      if (!same_canvas_content(*before, *next)) expected.push_back(canvas_history_entry_text(*before));
    }
    const auto a = save_canvas_document(kept.locks, kept.dir(), text, time_of(step));
    CanvasLocks fresh;
    const auto b = save_canvas_document(fresh, restarted.dir(), text, time_of(step));
    CanvasLocks prepared;
    prepare_canvas_save(*prepared.slot("c1"), loaded.dir(), "c1");
    const auto c = save_canvas_document(prepared, loaded.dir(), text, time_of(step));
    ASSERT_TRUE(a.has_value()) << a.error();
    ASSERT_TRUE(b.has_value()) << b.error();
    ASSERT_TRUE(c.has_value()) << c.error();
    EXPECT_EQ(compact_text(**a), compact_text(**b));
    EXPECT_EQ(compact_text(**a), compact_text(**c));
    EXPECT_EQ(read_text_file(loaded.dir() / "c1.json"), read_text_file(kept.dir() / "c1.json"));
    EXPECT_EQ(compact_text(**a), json::write(canvas_document_to_value(*document_of(**a))));
    EXPECT_EQ(read_text_file(restarted.dir() / "c1.json"), read_text_file(kept.dir() / "c1.json"));
    EXPECT_EQ(read_text_file(kept.dir() / "c1.json"), json::write_pretty(canvas_document_to_value(*document_of(**a))));
    if (expected.size() > kCanvasHistoryLimit) expected.erase(expected.begin());
    const std::string history = history_text(expected);
    if (!expected.empty()) {
      EXPECT_EQ(read_text_file(kept.history()), history);
      EXPECT_EQ(read_text_file(restarted.history()), history);
      EXPECT_EQ(read_text_file(loaded.history()), history);
    }
  }
  EXPECT_EQ(expected.size(), kCanvasHistoryLimit);
}

TEST(CanvasStore, AHistoryTooLargeToHoldInMemoryIsStillKeptWhole) {
  // Entries of a mebibyte each: past sixteen of them the saves copy the old entries from the file instead of memory,
  // in one process and after a start alike.
  Store kept, restarted;
  std::vector<std::string> expected;
  const std::string big(std::size_t{1} << 20, 'p');
  for (int step = 0; step < 19; ++step) {
    SCOPED_TRACE(step);
    const std::string text = doc_json("t" + std::to_string(step), big + std::to_string(step));
    if (step > 0)
      expected.push_back(canvas_history_entry_text(*parse_canvas_document(read_text_file(kept.dir() / "c1.json"))));
    ASSERT_TRUE(kept.save(text));
    CanvasLocks fresh;
    const auto b = save_canvas_document(fresh, restarted.dir(), text, "2026-01-01T00:00:00Z");
    ASSERT_TRUE(b.has_value()) << b.error();
  }
  const std::string history = history_text(expected);
  EXPECT_EQ(read_text_file(kept.history()), history);
  EXPECT_EQ(read_text_file(restarted.history()), history);
}

TEST(CanvasStore, AFileChangedSinceTheStoreWroteItIsReadAndCheckedAgainAfterAStart) {
  // After a start, and after a start whose load prepared the save before the files changed.
  for (const bool prepared : {false, true}) {
    SCOPED_TRACE(prepared ? "prepared" : "not prepared");
    Store s;
    for (int step = 0; step < 7; step += 3) ASSERT_TRUE(s.save(page_doc(step), time_of(step)));
    CanvasLocks fresh;
    if (prepared) prepare_canvas_save(*fresh.slot("c1"), s.dir(), "c1");
    ASSERT_EQ(read_canvas_history(s.dir(), "c1")->size(), 2u);
    // Each changed in place, its size kept: the history holds a number in a form the store never writes, the stored
    // document a node kind that does not exist. The change time is set apart from the store's own writing.
    const auto change_in_place = [](const fs::path& p, const std::string& from, const std::string& to) {
      std::string text = read_text_file(p);
      const auto at = text.find(from);
      ASSERT_NE(at, std::string::npos) << from;
      write_text_file(p, text.replace(at, from.size(), to));
      fs::last_write_time(p, fs::last_write_time(p) - std::chrono::hours(24));
    };
    change_in_place(s.history(), R"("y":1.5)", R"("y":15e-1)");
    change_in_place(s.dir() / "c1.json", R"("kind": "text_to_image")", R"("kind": "text_to_imagf")");

    // After a start: the invalid stored document goes without an entry, and the next entry finds the history read
    // and written in the store's form.
    auto saved = save_canvas_document(fresh, s.dir(), page_doc(9), time_of(9));
    ASSERT_TRUE(saved.has_value()) << saved.error();
    EXPECT_EQ(read_canvas_history(s.dir(), "c1")->size(), 2u);
    EXPECT_NE(read_text_file(s.history()).find("15e-1"), std::string::npos);
    saved = save_canvas_document(fresh, s.dir(), page_doc(12), time_of(12));
    ASSERT_TRUE(saved.has_value()) << saved.error();
    EXPECT_EQ(read_canvas_history(s.dir(), "c1")->size(), 3u);
    EXPECT_EQ(read_text_file(s.history()).find("15e-1"), std::string::npos);
  }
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

TEST(CanvasFiles, ACopyFromAFileCutShortFailsInsteadOfWritingWhatIsNotThere) {
  // The old history is copied from where its entries stood when the store checked it: a file cut short since then
  // (inside a page, or pages before the end) must fail the copy, not give zeros or a shorter file. A range past an
  // unaligned start and across the windows the copy maps comes out whole.
  testing::TempDir tmp;
  std::string bytes(std::size_t{17} << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 23);
  write_text_file(tmp.path() / "old", bytes);
  struct Case {
    const char* name;
    std::uint64_t cut_to;  // 0: not cut
    std::uint64_t offset, length;
  };
  const Case cases[] = {
      {"whole, unaligned, across windows", 0, 4097, bytes.size() - 4097 - 3},
      {"cut inside the last page", 20000, 0, 20400},
      {"cut pages before the end", 8192, 1000, 30000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.cut_to) write_text_file(tmp.path() / "old", bytes.substr(0, c.cut_to));
    const int from = ::open((tmp.path() / "old").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(from, 0);
    auto folder = open_data_folder(tmp.path());
    ASSERT_TRUE(folder.has_value());
    auto file = NewFile::create(*folder, "new");
    ASSERT_TRUE(file.has_value());
    file->copy(from, c.offset, c.length);
    const Status st = file->close();
    ::close(from);
    if (c.cut_to) {
      EXPECT_FALSE(st);
    } else {
      ASSERT_TRUE(st) << st.error();
      EXPECT_EQ(read_text_file(tmp.path() / "new"), bytes.substr(c.offset, c.length));
    }
  }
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
