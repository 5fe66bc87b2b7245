/*
 * Gathers what a node needs before it runs and writes the outcome of the run back into the
 * document. Inputs are found by following the edges that end at the node's ports to their source
 * nodes, whose params hold the text or path. The outcome goes into the node's own params, and a
 * success also into the result nodes wired to it. The recording functions change only the document
 * passed in; the one function that touches the disk makes a fresh directory for results.
 */
#include "canvas/node_inputs.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <system_error>

#include "canvas/ids.hpp"
#include "support/os_error.hpp"
#include "support/text.hpp"

namespace marlix::canvas {
namespace {

// This order, not that of the edges, decides the order of the gathered references.
constexpr std::string_view kReferencePorts[] = {"reference_1", "reference_2", "reference_3", "reference_4"};

// A `video_generation` node is left out, so its result_path is not taken as an input image.
bool is_image_producer(std::string_view kind) {
  return kind == "inpaint" || kind == "text_to_image" || kind == "image_to_image" || kind == "official_special";
}

// Params of another type, such as null or an array, are replaced by an empty object, so that
// callers can assign keys by name.
json::Value& params_of(CanvasNode& node) {
  if (!node.params.is_object()) node.params = json::Value::object();
  return node.params;
}

// JSON has no form for NaN or infinity, so these become null.
json::Value credits_value(double credits) {
  return std::isfinite(credits) ? json::Value(credits) : json::Value();
}

template <class T>
json::Value optional_value(const std::optional<T>& v) {
  return v ? json::Value(*v) : json::Value();
}

}  // namespace

// The pointer leads into `doc.nodes` and dangles once that vector grows or shrinks. With duplicate
// ids the first node wins.
const CanvasNode* find_canvas_node(const CanvasDocument& doc, std::string_view id) {
  for (const auto& n : doc.nodes) {
    if (n.id == id) return &n;
  }
  return nullptr;
}

CanvasNode* find_canvas_node(CanvasDocument& doc, std::string_view id) {
  for (auto& n : doc.nodes) {
    if (n.id == id) return &n;
  }
  return nullptr;
}

// A missing key, a value that is not a string and a blank string all count as no text, so callers
// need only one test.
std::optional<std::string> usable_text(const json::Value& params, std::string_view key) {
  if (!params.is_object()) return std::nullopt;
  const auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return std::nullopt;
  const auto& s = it->get_ref<const std::string&>();
  if (text::is_blank(s)) return std::nullopt;
  return s;
}

// Only the first matching edge counts: if its source node does not exist the answer is null, even
// when a later edge to the same port has one.
const CanvasNode* find_upstream_node(const CanvasDocument& doc, std::string_view node_id, std::string_view port) {
  for (const auto& e : doc.edges) {
    if (e.to.node == node_id && e.to.port == port) return find_canvas_node(doc, e.from.node);
  }
  return nullptr;
}

// The node's own prompt wins over a wired one, and only a `text` node can supply the latter.
std::optional<std::string> canvas_node_prompt(const CanvasDocument& doc, const CanvasNode& node) {
  if (auto own = usable_text(node.params, "prompt")) return own;
  const CanvasNode* up = find_upstream_node(doc, node.id, "prompt");
  if (up && up->kind == "text") return usable_text(up->params, "text");
  return std::nullopt;
}

// One error covers an unwired port, a source of an unsuitable kind and a source with no path yet.
Result<std::string> canvas_node_input_image(const CanvasDocument& doc, const CanvasNode& node) {
  if (const CanvasNode* up = find_upstream_node(doc, node.id, "image")) {
    std::optional<std::string> image;
    if (up->kind == "image_input")
      image = usable_text(up->params, "src");
    else if (is_image_producer(up->kind))
      image = usable_text(up->params, "result_path");
    if (image) return *image;
  }
  return fail("缺少输入图片: " + node.id + ".image");
}

Result<CanvasNodeInputs> gather_canvas_node_inputs(const CanvasDocument& doc, std::string_view node_id) {
  const CanvasNode* node = find_canvas_node(doc, node_id);
  if (!node) return fail("节点不存在: " + std::string(node_id));
  CanvasNodeInputs out;
  for (const auto port : kReferencePorts) {
    const CanvasNode* up = find_upstream_node(doc, node->id, port);
    // Unwired ports leave no gap: with only reference_1 and reference_3 wired, the list has two
    // entries.
    if (!up) continue;
    auto ref = usable_text(up->params, up->kind == "image_input" ? "src" : "result_path");
    // A wired reference with no path yet stops the run instead of being dropped.
    if (!ref) return fail("参考图片尚未就绪：" + node->id + "." + std::string(port));
    out.references.push_back(std::move(*ref));
  }
  std::optional<std::string> mask;
  // A mask wired from another kind of node is ignored, which for `inpaint` ends in the error
  // below.
  if (const CanvasNode* up = find_upstream_node(doc, node->id, "mask"); up && up->kind == "mask_input") {
    mask = usable_text(up->params, "src");
  }
  const std::string& kind = node->kind;
  if (kind == "inpaint" || kind == "image_to_image" || kind == "official_special") {
    if (kind == "inpaint" && !mask) return fail("局部重绘需要蒙版输入");
    out.prompt = canvas_node_prompt(doc, *node);
    auto image = canvas_node_input_image(doc, *node);
    if (!image) return fail(image.error());
    out.image = std::move(*image);
    out.mask = std::move(mask);
  } else if (kind == "text_to_image") {
    out.prompt = canvas_node_prompt(doc, *node);
  } else if (kind == "video_generation") {
    out.prompt = canvas_node_prompt(doc, *node);
    // The image is optional here, but once wired it must be ready.
    if (find_upstream_node(doc, node->id, "image")) {
      auto image = canvas_node_input_image(doc, *node);
      if (!image) return fail(image.error());
      out.image = std::move(*image);
    }
  } else {
    return fail("该节点不支持运行: " + node->id + "（" + kind + "）");
  }
  return out;
}

// A result node reached by two edges is listed twice; recording a success then just writes the
// same values again.
std::vector<std::string> downstream_result_nodes(const CanvasDocument& doc, std::string_view node_id) {
  std::vector<std::string> out;
  for (const auto& e : doc.edges) {
    if (e.from.node != node_id || (e.from.port != "image" && e.from.port != "video")) continue;
    const CanvasNode* to = find_canvas_node(doc, e.to.node);
    if (to && to->kind == "result") out.push_back(to->id);
  }
  return out;
}

void record_canvas_run_success(CanvasDocument& doc, std::string_view node_id, const CanvasRunSuccess& outcome) {
  CanvasNode* node = find_canvas_node(doc, node_id);
  if (!node) return;
  const std::string media_kind = node->kind == "video_generation" ? "video" : "image";
  json::Value& p = params_of(*node);
  p["media_kind"] = media_kind;
  if (outcome.result_url) p["result_url"] = *outcome.result_url;
  if (outcome.result_path) p["result_path"] = *outcome.result_path;
  if (outcome.task_id) p["cloud_task_id"] = *outcome.task_id;
  p["run_status"] = "succeeded";
  p["run_at"] = outcome.run_at;
  if (outcome.credits) p["credits_cost"] = credits_value(*outcome.credits);
  // A run that gave neither path nor URL adds no history entry.
  if (outcome.result_path || outcome.result_url) {
    json::Value history = json::Value::array();
    if (const auto it = p.find("result_history"); it != p.end() && it->is_array()) history = *it;
    json::Value entry = json::Value::object();
    entry["cloud_task_id"] = optional_value(outcome.task_id);
    entry["credits_cost"] = outcome.credits ? credits_value(*outcome.credits) : json::Value();
    entry["result_path"] = optional_value(outcome.result_path);
    entry["result_url"] = optional_value(outcome.result_url);
    entry["run_at"] = outcome.run_at;
    history.push_back(std::move(entry));
    // The newest entries stand last, so the surplus is cut from the front; one entry over the
    // limit removes just the oldest.
    if (history.size() > kResultHistoryLimit) {
      history.erase(history.begin(),
                    history.begin() + static_cast<std::ptrdiff_t>(history.size() - kResultHistoryLimit));
    }
    p["result_history"] = std::move(history);
  }
  // Clears the message an earlier failed run may have left.
  p.erase("run_error");
  const std::string ran = node->id;
  for (const auto& id : downstream_result_nodes(doc, ran)) {
    CanvasNode* result = find_canvas_node(doc, id);
    if (!result) continue;
    json::Value& rp = params_of(*result);
    rp["media_kind"] = media_kind;
    if (outcome.result_path) rp["result_path"] = *outcome.result_path;
    rp["source_node_id"] = ran;
    rp["run_status"] = "succeeded";
  }
}

// Earlier results and their history stay, and downstream result nodes are not touched.
void record_canvas_run_failure(CanvasDocument& doc, std::string_view node_id, std::string_view error) {
  CanvasNode* node = find_canvas_node(doc, node_id);
  if (!node) return;
  json::Value& p = params_of(*node);
  p["run_status"] = "failed";
  p["run_error"] = std::string(error);
}

Result<std::filesystem::path> create_canvas_result_dir(const std::filesystem::path& results_dir,
                                                       std::string_view canvas_id,
                                                       std::chrono::system_clock::time_point now) {
  const std::filesystem::path parent = results_dir / std::string(canvas_id);
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return fail("创建画布结果目录失败: " + os_error_text(ec));
  std::string number = unix_nanos_text(now);
  for (;;) {
    std::filesystem::path dir = parent / number;
    // mkdir creates the directory or fails with EEXIST in one step, so two runs with the same
    // number cannot both get it. create_directories would not report an existing directory as an
    // error.
    if (::mkdir(dir.c_str(), 0777) == 0) return dir;
    if (errno != EEXIST) return fail("创建画布结果目录失败: " + last_os_error_text());
    number = next_decimal(std::move(number));
  }
}

}  // namespace marlix::canvas
