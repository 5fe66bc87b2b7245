// The canvas autosave with a full history of twenty stored versions, at 200, 2,000 and 20,000 nodes, each save
// timed against its reference in turn (the medians of the pairs):
// - a save after an edit (one node dragged), which appends a version, against writing the bytes that save wrote
//   (the document and the history file) each to a new file in the same folder and renaming it over the old one;
// - a save that adds no version (a variable changed), against the same for the document alone;
// - the first save after a start (nothing of the canvas remembered: a new process) after an edit, against a later
//   save after an edit: once after the document's load, as the page saves only what it loaded (the load prepares
//   the save beside its reply; its time is printed), and once without a load before it, without a target;
// and, at 2,000 nodes through the command dispatcher, the longest time any canvas command holds the calling
// thread, which in the program is the event-loop thread that every other command waits for.
//
// The texts are the page's: the compact text it writes of a document it loaded, with the records' keys in the
// order it read them (the store's), params as it read them, and coordinates and sizes as plain numbers (240, where
// the file holds 240.0). Every text is made before any timing, as the page sends it ready.
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "canvas/layout.hpp"
#include "canvas/layout_reader.hpp"
#include "canvas/store.hpp"
#include "commands/dispatcher.hpp"
#include "commands/table.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "shell/common/process_memory.hpp"
#include "support/files.hpp"
#include "temp_dir.hpp"
#include "test_core.hpp"
#include "timing.hpp"

namespace {

using namespace marlix;
namespace fs = std::filesystem;

const std::string kTime = "2026-01-01T00:00:00Z";

// A number as the page writes it: JavaScript's shortest form, whole numbers without a fraction.
std::string js_number(double v) {
  if (std::trunc(v) == v && std::fabs(v) < 1e21) return std::to_string(static_cast<long long>(v));
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// The page's text of the bench document: `title`, each node dragged to the right by its `moved` (when given), and a
// variable whose default is `variable`.
std::string page_text(int nodes, const std::string& title, const std::vector<double>& moved = {}, int variable = 0) {
  std::string out = R"({"v":"marlix-canvas.v0","id":"bench","title":)" + json::quote(title) + R"(,"nodes":[)";
  std::string edges;
  for (int i = 0; i < nodes; ++i) {
    const bool text = i % 2 == 0;
    const std::string n = std::to_string(i);
    if (i > 0) out += ',';
    out += R"({"id":"n)" + n + R"(","kind":")" + (text ? "text" : "text_to_image") + R"(","params":)";
    if (text) {
      out += R"({"text":"一段提示词 )" + n + R"( with some words in it"})";
    } else {
      out += R"({"prompt":"生成第 )" + n +
             R"( 张图","quality":"high","result_path":"/home/user/.local/share/canvases/results/bench/)" +
             std::to_string(1700000000000000000LL + i) + R"(/text-to-image.png","run_status":"succeeded"})";
      if (!edges.empty()) edges += ',';
      edges += R"({"id":"e)" + n + R"(","from":{"node":"n)" + std::to_string(i - 1) +
               R"(","port":"text"},"to":{"node":"n)" + n + R"(","port":"prompt"}})";
    }
    const double x = i * 1.5 + (moved.empty() ? 0 : moved[static_cast<std::size_t>(i)]);
    out += R"(,"position":{"x":)" + js_number(x) + R"(,"y":)" + js_number(i % 37 * 20.25) +
           R"(},"size":{"width":240,"height":160}})";
  }
  out += R"(],"edges":[)" + edges + R"(],"assets":[],"variables":[{"name":"seed","default":)" +
         std::to_string(variable) + R"(}],"created_at":")" + kTime + R"(","updated_at":")" + kTime + R"("})";
  return out;
}

void save_or_say(canvas::CanvasLocks& locks, const fs::path& dir, std::string text) {
  auto r = canvas::save_canvas_document(locks, dir, std::move(text), kTime);
  if (!r) std::fprintf(stderr, "save failed: %s\n", r.error().c_str());
}

// The reference: the same bytes to a new file in the same folder, renamed over the old one.
void write_and_rename(const fs::path& dir, const std::string& name, const std::string& bytes) {
  if (!files::write_file_bytes(dir / (name + ".new"), bytes)) std::fprintf(stderr, "reference write failed\n");
  fs::rename(dir / (name + ".new"), dir / name);
}

struct Pair {
  std::vector<double> ours, reference;
  void add(double a, double b) {
    ours.push_back(a);
    reference.push_back(b);
  }
  double ratio() const { return bench::median(ours) / bench::median(reference); }
};

template <class F>
double time_ms(F f) {
  const auto t = bench::Clock::now();
  f();
  return bench::ms_since(t);
}

void bench_saves(int nodes, int repetitions) {
  testing::TempDir tmp;
  const fs::path dir = tmp.path();
  const fs::path versions = dir / "versions";
  canvas::CanvasLocks locks;
  for (int i = 0; i <= 20; ++i) save_or_say(locks, dir, page_text(nodes, "v" + std::to_string(i)));
  // Texts made ahead: one node more dragged in each (an edit), then a variable changed in each (no version).
  std::vector<std::string> edited, unversioned;
  std::vector<double> moved(static_cast<std::size_t>(nodes), 0.0);
  for (int i = 0; i < 3 * repetitions + 1; ++i) {
    moved[static_cast<std::size_t>((i * 7919 + 13) % nodes)] += 10;
    edited.push_back(page_text(nodes, "v20", moved));
  }
  // A save adding no version is quick, and each one waits or not for the freeing of the old file's blocks, its
  // reference likewise: more pairs, so that the median does not hang on a few of them.
  const int unversioned_pairs = std::max(repetitions, 21);
  for (int i = 0; i < unversioned_pairs + 1; ++i) unversioned.push_back(page_text(nodes, "v20", moved, i + 1));
  const auto stored_bytes = [&] { return files::read_file_bytes(dir / "bench.json").value_or(""); };
  const auto history_bytes = [&] { return files::read_file_bytes(versions / "bench.json").value_or(""); };
  // Each save is followed by its reference, so that both replace files of the same age.
  const auto reference_both = [&] {
    const std::string doc = stored_bytes(), history = history_bytes();
    // In the save's order: the history first.
    return time_ms([&] {
      write_and_rename(versions, "ref.json", history);
      write_and_rename(dir, "ref.json", doc);
    });
  };
  const auto reference_doc = [&] {
    const std::string doc = stored_bytes();
    return time_ms([&] { write_and_rename(dir, "ref.json", doc); });
  };

  // Warm: one of each, untimed. Then in turns: the first save after a start (a process that knows nothing of the
  // canvas yet) without a load before it; the first save of another start after the document's load (its text
  // read, then the save prepared, which the program does beside the load's reply); and a later save of that one.
  // Every timed save comes straight after a reference, the load included: a save sleeps in its renames (the freed
  // blocks are discarded on this disk), and beside a busy core a thread that ran longer since it last slept waits
  // longer for the core when it wakes, so a load just before the first save would make that save look slower.
  save_or_say(locks, dir, edited[0]);
  reference_both();
  Pair appending, first_vs_later, unloaded_vs_later;
  std::vector<double> firsts, unloaded_firsts, loads, preparations;
  for (int i = 0; i < repetitions; ++i) {
    const auto text = [&](int k) { return edited[static_cast<std::size_t>(3 * i + k)]; };
    auto unloaded = std::make_unique<canvas::CanvasLocks>();
    unloaded_firsts.push_back(time_ms([&] { save_or_say(*unloaded, dir, text(1)); }));
    auto process = std::make_unique<canvas::CanvasLocks>();
    loads.push_back(time_ms([&] { (void)canvas::read_canvas_doc_text(dir, "bench"); }));
    preparations.push_back(time_ms([&] { canvas::prepare_canvas_save(*process->slot("bench"), dir, "bench"); }));
    reference_both();
    firsts.push_back(time_ms([&] { save_or_say(*process, dir, text(2)); }));
    reference_both();
    appending.add(time_ms([&] { save_or_say(*process, dir, text(3)); }), reference_both());
  }
  for (const double f : firsts) first_vs_later.add(f, bench::median(appending.ours));
  for (const double f : unloaded_firsts) unloaded_vs_later.add(f, bench::median(appending.ours));
  Pair unchanged;
  save_or_say(locks, dir, unversioned[0]);
  for (int i = 1; i <= unversioned_pairs; ++i) {
    unchanged.add(time_ms([&] { save_or_say(locks, dir, unversioned[static_cast<std::size_t>(i)]); }), reference_doc());
  }

  // Where a save's time goes: the page's text read into records with the stored ones known, the stored version's
  // compact text (the history entry), and what the first save after a start does besides: the stored file taken
  // apart.
  auto stored_text = std::make_shared<const std::string>(stored_bytes());
  const auto stored = canvas::read_store_layout(stored_text);
  std::vector<double> read_known, read_unknown, entry, taken_apart;
  for (int i = 0; i < repetitions; ++i) {
    const std::string& text = edited[static_cast<std::size_t>(i)];
    read_known.push_back(time_ms([&] { (void)canvas::read_page_layout(text, stored ? &*stored : nullptr); }));
    read_unknown.push_back(time_ms([&] { (void)canvas::read_page_layout(text, nullptr); }));
    if (stored) entry.push_back(time_ms([&] { (void)canvas::compact_text(*stored); }));
    taken_apart.push_back(time_ms([&] {
      auto bytes = std::make_shared<const std::string>(stored_bytes());
      (void)canvas::read_store_layout(bytes);
    }));
  }

  const std::string at = std::to_string(nodes) + " nodes";
  std::printf("%d nodes: document %zu bytes, history %zu bytes, %d repetitions (medians)\n", nodes, stored_text->size(),
              history_bytes().size(), repetitions);
  std::printf(
      "  save after an edit %.2f ms (write+rename of its bytes %.2f ms), first after a start and a load %.2f ms, "
      "without a load %.2f ms\n",
      bench::median(appending.ours), bench::median(appending.reference), bench::median(first_vs_later.ours),
      bench::median(unloaded_vs_later.ours));
  std::printf("  the load: its text read %.2f ms, then the save prepared (beside the reply) %.2f ms\n",
              bench::median(loads), bench::median(preparations));
  std::printf("  save adding no version %.2f ms (write+rename of its bytes %.2f ms), %d pairs\n",
              bench::median(unchanged.ours), bench::median(unchanged.reference), unversioned_pairs);
  std::printf(
      "  of a save: the page's text read with the stored records known %.2f ms (none known %.2f ms), the "
      "history entry written %.2f ms\n",
      bench::median(read_known), bench::median(read_unknown), entry.empty() ? 0.0 : bench::median(entry));
  std::printf("  of the first save without a load besides: the stored file read and taken apart %.2f ms\n",
              bench::median(taken_apart));
  bench::ratio_line("canvas save appending a version / write+rename of its bytes, " + at, appending.ratio(), 1.5);
  bench::ratio_line("canvas save adding no version / write+rename of its bytes, " + at, unchanged.ratio(), 1.5);
  bench::ratio_line("canvas first save after a start and a load / a later save, " + at, first_vs_later.ratio(), 1.5);
  bench::ratio_line("canvas first save after a start without a load / a later save, " + at, unloaded_vs_later.ratio(),
                    0);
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
  for (int i = 0; i < 24; ++i) texts.push_back(page_text(kNodes, "v" + std::to_string(i)));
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
  // As the program's processes do (the window's and the browser host's main).
  shell::keep_large_buffers();
  // Many pairs: on a busy disk a file replaced waits now and then for the freeing of the old one's blocks.
  bench_saves(200, 41);
  bench_saves(2000, 21);
  bench_saves(20000, 7);
  bench_event_loop_hold();
  return 0;
}
