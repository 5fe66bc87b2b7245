// The canvas autosave with a full history of twenty stored versions, at 200, 2,000 and 20,000 nodes:
// - a save that appends a version, against writing the same bytes (the document and the history file) each to a
//   new file and renaming it over the old one, in the same run;
// - a save that adds no version, against the same for the document alone;
// - the first save after a start (nothing of the canvas remembered) against a later one;
// and, at 2,000 nodes through the command dispatcher, the longest time any canvas command holds the calling
// thread, which in the program is the event-loop thread that every other command waits for.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "canvas/history_text.hpp"
#include "canvas/store.hpp"
#include "canvas/validation.hpp"
#include "commands/dispatcher.hpp"
#include "commands/table.hpp"
#include "json/value.hpp"
#include "support/files.hpp"
#include "temp_dir.hpp"
#include "test_core.hpp"
#include "timing.hpp"

namespace {

using namespace marlix;
namespace fs = std::filesystem;

const std::string kTime = "2026-01-01T00:00:00Z";

std::string document(int nodes, const std::string& title) {
  json::Value doc{{"v", "marlix-canvas.v0"}, {"id", "bench"}, {"title", title}};
  doc["nodes"] = json::Value::array();
  doc["edges"] = json::Value::array();
  for (int i = 0; i < nodes; ++i) {
    const bool text = i % 2 == 0;
    json::Value params =
        text ? json::Value{{"text", "一段提示词 " + std::to_string(i) + " with some words in it"}}
             : json::Value{{"prompt", "生成第 " + std::to_string(i) + " 张图"},
                           {"quality", "high"},
                           {"run_status", "succeeded"},
                           {"result_path", "/home/user/.local/share/canvases/results/bench/" +
                                               std::to_string(1700000000000000000LL + i) + "/text-to-image.png"}};
    doc["nodes"].push_back({{"id", "n" + std::to_string(i)},
                            {"kind", text ? "text" : "text_to_image"},
                            {"params", params},
                            {"position", {{"x", i * 1.5}, {"y", i % 37 * 20.25}}},
                            {"size", {{"width", 240}, {"height", 160}}}});
    if (!text) {
      doc["edges"].push_back({{"id", "e" + std::to_string(i)},
                              {"from", {{"node", "n" + std::to_string(i - 1)}, {"port", "text"}}},
                              {"to", {{"node", "n" + std::to_string(i)}, {"port", "prompt"}}}});
    }
  }
  return doc.dump();
}

template <class F>
double median_ms(int repetitions, F f) {
  std::vector<double> times;
  for (int i = 0; i < repetitions; ++i) {
    const auto t = bench::Clock::now();
    f(i);
    times.push_back(bench::ms_since(t));
  }
  return bench::median(times);
}

void save_or_say(canvas::CanvasLocks& locks, const fs::path& dir, const std::string& text) {
  auto r = canvas::save_canvas_document(locks, dir, text, kTime);
  if (!r) std::fprintf(stderr, "save failed: %s\n", r.error().c_str());
}

// The reference: the same bytes to a new file, renamed over the old one.
void write_and_rename(const fs::path& dir, const std::string& name, const std::string& bytes) {
  if (!files::write_file_bytes(dir / (name + ".new"), bytes)) std::fprintf(stderr, "reference write failed\n");
  fs::rename(dir / (name + ".new"), dir / name);
}

void bench_saves(int nodes, int repetitions) {
  testing::TempDir tmp;
  const fs::path dir = tmp.path();
  canvas::CanvasLocks locks;
  for (int i = 0; i <= 20; ++i) save_or_say(locks, dir, document(nodes, "v" + std::to_string(i)));
  // Every text is made before any timing: the page sends it ready.
  const std::string same = document(nodes, "v20");
  std::vector<std::string> later, first;
  for (int i = 0; i < repetitions; ++i) later.push_back(document(nodes, "w" + std::to_string(i)));
  for (int i = 0; i < repetitions; ++i) first.push_back(document(nodes, "x" + std::to_string(i)));
  const std::string doc_bytes = files::read_file_bytes(dir / "bench.json").value_or("");
  const std::string history_bytes = files::read_file_bytes(dir / "versions" / "bench.json").value_or("");

  const double no_entry = median_ms(repetitions, [&](int) { save_or_say(locks, dir, same); });
  const double appending =
      median_ms(repetitions, [&](int i) { save_or_say(locks, dir, later[static_cast<std::size_t>(i)]); });
  const double after_start = median_ms(repetitions, [&](int i) {
    canvas::CanvasLocks fresh;  // what a new process knows of the canvas: nothing
    save_or_say(fresh, dir, first[static_cast<std::size_t>(i)]);
  });
  // Where a save's time goes: reading and checking the text, and writing the document's text.
  auto parsed = canvas::parse_canvas_document(same);
  const double parse_ms = median_ms(repetitions, [&](int) { (void)canvas::parse_canvas_document(same); });
  const double write_ms = median_ms(repetitions, [&](int) { (void)canvas::write_canvas_document(*parsed); });
  // What only the first save after a start does besides: the stored history read and taken apart.
  const double history_ms = median_ms(repetitions, [&](int) {
    const auto bytes = files::read_file_bytes(dir / "versions" / "bench.json");
    if (bytes) (void)canvas::canonical_history_entries(*bytes);
  });
  const double ref_doc = median_ms(repetitions, [&](int) { write_and_rename(dir, "ref.json", doc_bytes); });
  const double ref_both = median_ms(repetitions, [&](int) {
    write_and_rename(dir, "ref.json", doc_bytes);
    write_and_rename(dir, "ref-history.json", history_bytes);
  });

  const std::string at = std::to_string(nodes) + " nodes";
  std::printf("%d nodes: document %zu bytes, history %zu bytes, %d repetitions (medians)\n", nodes, doc_bytes.size(),
              history_bytes.size(), repetitions);
  std::printf("  history in the store's own form (taken apart without parsing): %s\n",
              canvas::canonical_history_entries(history_bytes) ? "yes" : "no");
  std::printf("  write+rename document %.2f ms, document and history %.2f ms\n", ref_doc, ref_both);
  std::printf("  save adding no version %.2f ms, appending %.2f ms, first after a start %.2f ms\n", no_entry, appending,
              after_start);
  std::printf("  of a save: reading and checking the text %.2f ms, writing the document's text %.2f ms\n", parse_ms,
              write_ms);
  std::printf("  of the first save after a start: reading the history file and taking it apart %.2f ms\n", history_ms);
  bench::ratio_line("canvas save appending a version / write+rename of its bytes, " + at, appending / ref_both, 1.5);
  bench::ratio_line("canvas save adding no version / write+rename of its bytes, " + at, no_entry / ref_doc, 1.5);
  bench::ratio_line("canvas first save after a start / a later save, " + at, after_start / appending, 1.5);
}

// How long dispatching each canvas command holds the caller, the reply awaited before the next call.
class Caller {
 public:
  explicit Caller(Core& core) : core_(core), dispatcher_(commands::command_table()) {}

  double call(const std::string& name, json::Value args) {
    std::unique_lock lock(mutex_);
    answered_ = false;
    lock.unlock();
    auto reply = std::make_shared<commands::Reply>([this, name](commands::Answer a) {
      if (!a.ok) std::fprintf(stderr, "%s failed: %s\n", name.c_str(), a.text.substr(0, 200).c_str());
      std::lock_guard l(mutex_);
      answered_ = true;
      cv_.notify_all();
    });
    const auto t = bench::Clock::now();
    dispatcher_.dispatch(core_, commands::Call{name, commands::Payload::of(std::move(args)), std::move(reply)});
    const double held = bench::ms_since(t);
    lock.lock();
    cv_.wait(lock, [this] { return answered_; });
    longest_ = std::max(longest_, held);
    return held;
  }
  double longest() const { return longest_; }

 private:
  Core& core_;
  commands::Dispatcher dispatcher_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool answered_ = false;
  double longest_ = 0;
};

void bench_event_loop_hold() {
  constexpr int kNodes = 2000;
  testing::TempDir tmp;
  runtime::Runtime rt(2, 2);
  testing::RecordingHost host;
  double longest = 0;
  std::string which;
  const auto note = [&](const std::string& what, double held) {
    if (held > longest) {
      longest = held;
      which = what;
    }
  };
  std::vector<std::string> texts;
  for (int i = 0; i < 24; ++i) texts.push_back(document(kNodes, "v" + std::to_string(i)));
  {
    Core core(testing::TestCore::make_settings(tmp), rt, host);
    Caller c(core);
    for (int i = 0; i < 22; ++i) note("canvas_save_doc", c.call("canvas_save_doc", {{"json", texts[i]}}));
    note("canvas_load_doc", c.call("canvas_load_doc", {{"id", "bench"}}));
    note("canvas_list_docs", c.call("canvas_list_docs", json::Value::object()));
    note("canvas_list_versions", c.call("canvas_list_versions", {{"id", "bench"}}));
  }
  {
    // A new start: nothing of the canvas is remembered.
    Core core(testing::TestCore::make_settings(tmp), rt, host);
    Caller c(core);
    note("first canvas_save_doc after a start", c.call("canvas_save_doc", {{"json", texts[22]}}));
    note("canvas_delete_doc", c.call("canvas_delete_doc", {{"id", "bench"}}));
  }
  rt.stop();
  std::printf("2000 nodes: the longest hold of the calling thread was %.2f ms (%s)\n", longest, which.c_str());
  bench::ratio_line("canvas longest event-loop hold of a command, 2000 nodes (ms)", longest, 50);
}

}  // namespace

int main() {
  bench_saves(200, 15);
  bench_saves(2000, 9);
  bench_saves(20000, 3);
  bench_event_loop_hold();
  return 0;
}
