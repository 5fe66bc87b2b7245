// Reading a 10,000-line task file and a canvas of 2,000 nodes, per line and per node, each against the plain JSON
// work on the same text measured in the same run (parse for reading, pretty writing for writing).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "canvas/validation.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "marlixgen_protocol/task_file.hpp"

using namespace marlix;

namespace {

// Best of a few rounds, in microseconds; the best round is the one least disturbed by other work on the machine.
double best_micros(int rounds, const std::function<void()>& work) {
  // Starting from 1e300 lets the first round replace the value whatever it took. With `rounds` at
  // 0 the caller would get 1e300 back.
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    work();
    const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

std::string task_file_text(int lines) {
  std::string text;
  for (int i = 0; i < lines; ++i) {
    const std::string n = std::to_string(i);
    switch (i % 4) {
      case 0:
        text += R"({"v":"marlixgen.v1","task":"角色)" + n +
                R"(","make":"image.character_variant","model":"gpt-image-2","refs":[{"kind":"image","slot":"@Image1",)"
                R"("src":"/assets/ref/)" +
                n +
                R"(.png","role":"主体"},{"kind":"image","slot":"@Image2","src":"/assets/bg.png"}],)"
                R"("prompt":"保持 @Image1 的造型，背景参考 @Image2，电影感光影","source":"第一集/场景)" +
                n + R"(","out":"/out/角色)" + n + R"(.png","set":{"ratio":"3:4","quality":"2k"}})";
        break;
      case 1:
        text +=
            R"({"v":"marlixgen.v1","task":"镜头)" + n +
            R"(","make":"video.sg","model":"sd2-720p-fast","refs":[{"kind":"image","slot":"@Image1","src":"/k/)" + n +
            R"(.png"},{"kind":"audio","slot":"@Audio1","src":"/k/a.mp3"}],"prompt":"@Image1 缓慢推进，配乐 @Audio1",)"
            R"("source":"分镜表","out":"/out/shot)" +
            n + R"(.mp4","set":{"ratio":"16:9","duration":8,"quality":"720p","mode":"std","shots":2,"audio":true}})";
        break;
      case 2:
        text += R"({"asset":"道具)" + n +
                R"(","type":"prop_variant","references":["/r/a.png","/r/b.png"],)"
                R"("prompt":"木质道具，参考 @Image1 与 @Image2","output":"/out/prop)" +
                n + R"(.png"})";
        break;
      default:
        text += R"({"task":"旧镜头)" + n + R"(","inputs":[{"slot":"@Image1","path":"/old/)" + n +
                R"(.png"}],"prompt":"@Image1 转身","ratio":"9:16","duration":"5","parameters":{"mode":"pro"}})";
        break;
    }
    // Every tenth line ends in CRLF and is followed by a blank line, so the reader meets both line
    // endings and empty lines. The indexes 9, 19, 29 and so on are odd, which puts these endings
    // on the shapes of case 1 and the default alone.
    text += i % 10 == 9 ? "\r\n\n" : "\n";
  }
  return text;
}

std::string canvas_text(int nodes) {
  canvas::CanvasDocument doc;
  doc.v = std::string(canvas::kCanvasFormatTag);
  doc.id = "canvas-bench";
  doc.title = "基准画布";
  for (int i = 0; i < nodes; ++i) {
    canvas::CanvasNode node;
    node.id = "node-" + std::to_string(i);
    node.kind = i % 2 == 0 ? "image_input" : "image_to_image";
    // Fractional and negative coordinates put real number formatting into the text: node 3 sits at
    // 37.5, -0.75.
    node.position = {i * 12.5, -i * 0.25};
    if (i % 3 == 0) node.size = canvas::CanvasSize{320, 240};
    node.params = json::Value{{"src", "/images/" + std::to_string(i) + ".png"},
                              {"prompt", "第 " + std::to_string(i) + " 步"},
                              {"model", "gpt-image-2"},
                              {"strength", 0.75},
                              {"seed", i},
                              {"history", json::Value::array({json::Value{{"task_id", "t" + std::to_string(i)}}})}};
    doc.nodes.push_back(std::move(node));
  }
  // Every image_to_image takes the image before it and a reference from two nodes back.
  for (int i = 1; i < nodes; i += 2) {
    // Odd nodes are the `image_to_image` ones, so `i` steps by two. For `i` = 3 this adds e3, from
    // node-2 to the `image` input of node-3.
    doc.edges.push_back(
        {"e" + std::to_string(i), {"node-" + std::to_string(i - 1), "image"}, {"node-" + std::to_string(i), "image"}});
    // Node 1 has no node two places back, so its reference is left out. With 2,000 nodes that
    // makes 1,000 `e` edges and 999 `r` edges. Both kinds run from a lower index to a higher one,
    // so the graph has no cycle.
    if (i >= 3) {
      doc.edges.push_back({"r" + std::to_string(i),
                           {"node-" + std::to_string(i - 2), "image"},
                           {"node-" + std::to_string(i), "reference_1"}});
    }
  }
  // Writing also checks the document, so a change above that breaks a canvas rule ends the program
  // here with the reason, before any canvas timing starts.
  auto text = canvas::serialize_canvas_document(doc);
  if (!text) {
    std::fprintf(stderr, "bench canvas is invalid: %s\n", text.error().c_str());
    std::exit(1);
  }
  return *text;
}

// One protocol line whose `set` holds `keys` members.
std::string wide_line(int keys) {
  std::string line = R"({"v":"marlixgen.v1","task":"t","make":"image.x","model":"m","refs":[],"prompt":"p",)"
                     R"("source":"s","out":"o","set":{)";
  // The comma goes before each member except the first, so two keys give "k0":0,"k1":1 with
  // nothing trailing. The keys are all different, and the first closing brace below ends `set`,
  // the second the line.
  for (int i = 0; i < keys; ++i) line += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  return line + "}}";
}

// Gives the JSON reference the same lines without their endings. "a\r\n\nb" yields "a" and "b":
// the blank line is dropped, and a last line without a line feed is still taken, because `lf` then
// stands at the end of the text.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    if (lf == std::string::npos) lf = text.size();
    std::string line = text.substr(start, lf - start);
    // The carriage return has to go before the test for emptiness, so that a line holding nothing
    // else is dropped too.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out.push_back(std::move(line));
    start = lf + 1;
  }
  return out;
}

}  // namespace

int main() {
  constexpr int kLines = 10'000;
  constexpr int kNodes = 2'000;
  constexpr int kRounds = 7;

  const std::string tasks = task_file_text(kLines);
  // Splitting happens outside the timing, so the reference below measures parsing alone, while the
  // task reader gets the whole text and has to find the lines itself.
  const auto lines = lines_of(tasks);
  std::size_t task_count = 0;
  const double read_file = best_micros(kRounds, [&] {
    // `file` dies inside the lambda, so freeing the records counts towards the round. The count is
    // assigned, not added up, and stays right however many rounds run.
    auto file = marlixgen::parse_task_jsonl(tasks);
    if (!file) std::abort();
    task_count = file->task_records.size();
  });
  const double parse_lines = best_micros(kRounds, [&] {
    for (const auto& line : lines) {
      if (!json::parse_value(line)) std::abort();
    }
  });
  std::printf("task file: %d lines, %zu tasks, %.1f KiB\n", kLines, task_count, tasks.size() / 1024.0);
  // The times are in microseconds for the whole file: 20,000 would print as 2.00 us/line and 20.0
  // ms.
  std::printf("  read:           %8.2f us/line  (%.1f ms)\n", read_file / kLines, read_file / 1000);
  std::printf("  JSON parse:     %8.2f us/line  (reference)\n", parse_lines / kLines);
  std::printf("  ratio read / JSON parse: %.2f\n", read_file / parse_lines);

  // Reading must stay linear in the size of a line, however many keys one object holds.
  const std::string narrow = wide_line(10'000);
  const std::string wide = wide_line(100'000);
  const double narrow_read = best_micros(3, [&] { (void)marlixgen::parse_task_jsonl(narrow); });
  const double wide_read = best_micros(3, [&] { (void)marlixgen::parse_task_jsonl(wide); });
  std::printf("one line, set of 10,000 keys:  %6.3f us/key\n", narrow_read / 10'000);
  std::printf("one line, set of 100,000 keys: %6.3f us/key\n", wide_read / 100'000);
  // Ten times the keys should take ten times as long, which gives 1; quadratic work would give
  // about 10. Slightly above 1 is still linear, since most members of the wide line have
  // five-digit numbers and take 15 bytes instead of 13.
  std::printf("  ratio per key 100,000 / 10,000: %.2f (1 = linear)\n", (wide_read / 100'000) / (narrow_read / 10'000));

  // This string hides the namespace of the same name for plain uses, but `canvas::` below still
  // finds the namespace, because a name before `::` is looked up among namespaces and types only.
  const std::string canvas = canvas_text(kNodes);
  canvas::CanvasDocument doc;
  const double parse_doc = best_micros(kRounds, [&] {
    auto parsed = canvas::parse_canvas_document(canvas);
    if (!parsed) std::abort();
    // The document outlives the lambda because the serialize timing and the edge count need it.
    // From the second round on, the assignment also has the previous round's document to release.
    doc = std::move(*parsed);
  });
  const double serialize_doc = best_micros(kRounds, [&] {
    if (!canvas::serialize_canvas_document(doc)) std::abort();
  });
  json::Value plain;
  const double parse_plain = best_micros(kRounds, [&] {
    auto v = json::parse_value(canvas);
    if (!v) std::abort();
    plain = std::move(*v);
  });
  // Needs `plain` from the parse above; run earlier, it would time the writing of an empty value.
  const double write_plain = best_micros(kRounds, [&] { (void)json::write_pretty(plain); });
  std::printf("canvas: %d nodes, %zu edges, %.1f KiB\n", kNodes, doc.edges.size(), canvas.size() / 1024.0);
  std::printf("  parse (read + checks):      %8.2f us/node  (%.1f ms)\n", parse_doc / kNodes, parse_doc / 1000);
  std::printf("  serialize (checks + write): %8.2f us/node  (%.1f ms)\n", serialize_doc / kNodes, serialize_doc / 1000);
  std::printf("  JSON parse:                 %8.2f us/node  (reference)\n", parse_plain / kNodes);
  std::printf("  JSON pretty write:          %8.2f us/node  (reference)\n", write_plain / kNodes);
  std::printf("  ratio parse / JSON parse: %.2f\n", parse_doc / parse_plain);
  std::printf("  ratio serialize / JSON pretty write: %.2f\n", serialize_doc / write_plain);
  return 0;
}
