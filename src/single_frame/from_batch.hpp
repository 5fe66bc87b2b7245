/*
 * Declares the payload that names a batch item, its files and generation settings, and the reader
 * that fills it from JSON.
 */
#pragma once
// One finished batch item sent to the single-frame mode for rework.
#include <optional>
#include <string>

#include "json/node.hpp"
#include "support/result.hpp"

namespace marlix::single_frame {

struct SendToSingleFramePayload {
  // Absent or blank counts as "result"; "original" and "original_with_result" are the other
  // accepted words.
  std::optional<std::string> send_mode;
  std::string batch_run_id;
  std::string batch_item_id;
  std::string file_name;
  std::string original_path;
  std::string current_result_path;
  std::string output_target_path;
  std::optional<std::string> official_special_id;
  std::optional<std::string> official_special_name;
  std::string prompt;
  std::string backend;
  std::string model;
  std::string aspect_ratio;
  std::string image_size;
};

Status read_record(const json::Node& node, SendToSingleFramePayload& out);

}  // namespace marlix::single_frame
