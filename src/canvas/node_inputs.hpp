#pragma once
// What a node run reads from its document (the inputs flowing into the node) and writes back into it (the outcome).
// Pure functions over a parsed, valid document.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "canvas/document.hpp"
#include "support/result.hpp"

namespace marlix::canvas {

inline constexpr std::size_t kResultHistoryLimit = 20;

struct CanvasNodeInputs {
  std::vector<std::string> references;  // ports reference_1..reference_4, connected ones only
  std::optional<std::string> prompt;
  std::optional<std::string> image;  // a local path or an http(s) address
  std::optional<std::string> mask;
};

const CanvasNode* find_canvas_node(const CanvasDocument& doc, std::string_view id);
CanvasNode* find_canvas_node(CanvasDocument& doc, std::string_view id);

// The params value under `key` when it is a string with a character other than white space, whole.
std::optional<std::string> usable_text(const json::Value& params, std::string_view key);

const CanvasNode* find_upstream_node(const CanvasDocument& doc, std::string_view node_id, std::string_view port);
std::optional<std::string> canvas_node_prompt(const CanvasDocument& doc, const CanvasNode& node);
Result<std::string> canvas_node_input_image(const CanvasDocument& doc, const CanvasNode& node);
Result<CanvasNodeInputs> gather_canvas_node_inputs(const CanvasDocument& doc, std::string_view node_id);
std::vector<std::string> downstream_result_nodes(const CanvasDocument& doc, std::string_view node_id);

struct CanvasRunSuccess {
  std::optional<std::string> result_path;
  std::optional<std::string> result_url;
  std::optional<std::string> task_id;
  std::optional<double> credits;
  std::string run_at;
};

void record_canvas_run_success(CanvasDocument& doc, std::string_view node_id, const CanvasRunSuccess& outcome);
void record_canvas_run_failure(CanvasDocument& doc, std::string_view node_id, std::string_view error);

// results/{canvas id}/{ns}, the last level made exclusively: a folder of that number that exists already (two runs
// in one clock tick) moves on to the next number. Error: "创建画布结果目录失败: {}".
Result<std::filesystem::path> create_canvas_result_dir(const std::filesystem::path& results_dir,
                                                       std::string_view canvas_id,
                                                       std::chrono::system_clock::time_point now);

}  // namespace marlix::canvas
