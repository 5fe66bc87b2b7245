// Times the canvas autosave of a 2,000-node document: (a) a save that adds no history entry, (b) a save that
// appends to a full 20-entry history, each against a plain write of the same bytes plus a rename in the same run,
// and prints both ratios and (b) / (a). A third line shows (b) when nothing of the history is remembered (the
// first save after a start), which parses the twenty stored versions once.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "canvas/store.hpp"
#include "json/value.hpp"
#include "support/files.hpp"
#include "timing.hpp"

namespace {

using namespace marlix;
namespace fs = std::filesystem;

constexpr int kNodes = 2000;
constexpr int kRepetitions = 15;

std::string document(const std::string& title) {
  json::Value doc{{"v", "marlix-canvas.v0"}, {"id", "bench"}, {"title", title}};
  doc["nodes"] = json::Value::array();
  doc["edges"] = json::Value::array();
  for (int i = 0; i < kNodes; ++i) {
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
double median_ms(F f) {
  std::vector<double> times;
  for (int i = 0; i < kRepetitions; ++i) {
    const auto t = bench::Clock::now();
    f(i);
    times.push_back(bench::ms_since(t));
  }
  return bench::median(times);
}

bool check(const Status& st) {
  if (!st) std::fprintf(stderr, "failed: %s\n", st.error().c_str());
  return bool(st);
}

}  // namespace

int main() {
  char pattern[] = "/tmp/marlix-canvas-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const fs::path dir = pattern;
  canvas::CanvasLocks locks;
  const std::string time = "2026-01-01T00:00:00Z";
  const auto save = [&](const std::string& text) {
    auto r = canvas::save_canvas_document(locks, dir, text, time);
    return r ? ok() : Status(fail(r.error()));
  };

  // A full history first: 21 saves that each change the title.
  for (int i = 0; i <= 20; ++i) {
    if (!check(save(document("v" + std::to_string(i))))) return 1;
  }
  const std::string same = document("v20");
  std::vector<std::string> changing;
  for (int i = 0; i < kRepetitions; ++i) changing.push_back(document("w" + std::to_string(i)));
  const std::string bytes = files::read_file_bytes(dir / "bench.json").value_or("");
  const std::size_t history_bytes = files::read_file_bytes(dir / "versions" / "bench.json").value_or("").size();

  const double plain = median_ms([&](int) {
    (void)files::write_file_bytes(dir / "plain.pending", bytes);
    fs::rename(dir / "plain.pending", dir / "plain.json");
  });
  const double no_entry = median_ms([&](int) { (void)check(save(same)); });
  const double append = median_ms([&](int i) { (void)check(save(changing[static_cast<std::size_t>(i)])); });
  const double cold = median_ms([&](int i) {
    canvas::CanvasLocks fresh;
    auto r = canvas::save_canvas_document(fresh, dir, document("x" + std::to_string(i)), time);
    if (!r) std::fprintf(stderr, "failed: %s\n", r.error().c_str());
  });

  std::printf("document %zu bytes, history %zu bytes, %d repetitions (medians)\n", bytes.size(), history_bytes,
              kRepetitions);
  std::printf("plain write + rename:            %8.2f ms\n", plain);
  std::printf("(a) save adding no entry:        %8.2f ms  ratio %.1fx (target <= 150x)\n", no_entry, no_entry / plain);
  std::printf("(b) save appending to full:      %8.2f ms  ratio %.1fx, (b)/(a) %.2f (target <= 3)\n", append,
              append / plain, append / no_entry);
  std::printf("(b) first save after a start:    %8.2f ms  ratio %.1fx (includes building the document text)\n", cold,
              cold / plain);
  fs::remove_all(dir);
  return 0;
}
