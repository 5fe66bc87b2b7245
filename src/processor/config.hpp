#pragma once
// The run configuration the page hands to `start_processing`, read strictly: exact keys, exact JSON kinds, nothing
// trimmed or checked for meaning here (the run does that).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"

namespace marlix::processor {

// One chosen input of a re-run, keeping its item identity.
struct ProcessInputItem {
  std::string path;
  std::optional<std::string> input_image_url;
  std::optional<std::string> item_id;
  std::optional<std::int64_t> item_index;
  std::optional<std::int64_t> total_count;
  std::optional<std::uint32_t> retry_count;
};

struct ProcessConfig {
  std::string backend;
  std::string base_url;
  std::string api_key;
  std::string model;
  std::string input_dir;
  std::optional<std::vector<std::string>> input_paths;
  std::optional<std::vector<ProcessInputItem>> input_items;
  std::optional<std::string> batch_run_id;
  std::string output_dir;
  std::string prompt;
  std::optional<std::string> generation_prompt;
  std::string aspect_ratio;
  std::optional<std::string> image_size;
  std::optional<std::string> quality;
  std::optional<std::string> moderation;
  std::optional<std::string> official_special_id;
  std::optional<std::string> official_special_name;
  bool is_refine_mode = false;
  std::uint32_t concurrency = 0;
  bool persistent_mode = false;
  bool move_processed_inputs = true;  // the only default, and only for an absent key (null fails)
  std::string cloud_server;
  std::string token;
  std::optional<std::string> trace_id;
};

Status read_record(const json::Node& node, ProcessInputItem& out);
Status read_record(const json::Node& node, ProcessConfig& out);

}  // namespace marlix::processor
