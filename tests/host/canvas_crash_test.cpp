// A host killed again and again while it saves a large canvas with a full history: after every restart the
// document and its history read whole, and each is a version the page sent.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "browser_host.hpp"
#include "canvas/store.hpp"
#include "canvas/validation.hpp"
#include "json/value.hpp"

namespace marlix::testing {
namespace {

namespace fs = std::filesystem;

std::string big_document(const std::string& title) {
  json::Value doc{{"v", "marlix-canvas.v0"}, {"id", "big"}, {"title", title}};
  doc["nodes"] = json::Value::array();
  for (int i = 0; i < 2000; ++i) {
    doc["nodes"].push_back({{"id", "n" + std::to_string(i)},
                            {"kind", "text"},
                            {"params", {{"text", "节点 " + std::to_string(i) + " " + title}}},
                            {"position", {{"x", i}, {"y", i * 0.5}}}});
  }
  doc["edges"] = json::Value::array();
  return json::Value{{"json", doc.dump()}}.dump();
}

TEST(CanvasCrash, KilledSavesLeaveWholeFilesOfSentVersions) {
  TempDir home;
  const fs::path data = home.path() / "data";
  const fs::path canvases = data / MARLIX_APP_IDENTIFIER / "canvases";
  std::mutex mutex;
  std::condition_variable answered_cv;
  std::set<std::string> sent;
  int serial = 0;

  for (int round = 0; round < 5; ++round) {
    BrowserHost host({{"XDG_DATA_HOME", data.string()}});
    int answered = 0;
    std::string failure;
    std::atomic<bool> stopping{false};
    std::thread page([&] {
      while (!stopping) {
        std::string title;
        {
          std::lock_guard lock(mutex);
          title = "v" + std::to_string(serial++);
          sent.insert(title);
        }
        try {
          const auto r = host.call("canvas_save_doc", big_document(title));
          std::lock_guard lock(mutex);
          if (!r.ok && failure.empty()) failure = r.error;
          ++answered;
        } catch (const std::exception&) {
          return;  // the host went away under the call
        }
        answered_cv.notify_all();
      }
    });
    {
      // The first round fills the history; later rounds kill once a few saves have gone through, with the next
      // one on its way.
      std::unique_lock lock(mutex);
      const int wanted = round == 0 ? 22 : 2;
      answered_cv.wait(lock, [&] { return answered >= wanted || !failure.empty(); });
    }
    stopping = true;
    host.process().stop(SIGKILL);
    page.join();
    ASSERT_TRUE(failure.empty()) << failure;

    auto text = canvas::read_canvas_doc_text(canvases, "big");
    ASSERT_TRUE(text.has_value()) << text.error();
    const auto doc = canvas::parse_canvas_document(*text);
    ASSERT_TRUE(doc.has_value()) << "round " << round << ": " << doc.error();
    EXPECT_TRUE(sent.count(doc->title)) << doc->title;
    const auto history = canvas::read_canvas_history(canvases, "big");
    ASSERT_TRUE(history.has_value()) << "round " << round << ": " << history.error();
    EXPECT_EQ(history->size(), 20u);
    for (const auto& h : *history) EXPECT_TRUE(sent.count(h.title)) << h.title;
  }
}

}  // namespace
}  // namespace marlix::testing
