/*
 * Maps the page's JSON onto the two configuration structs by listing key names beside the fields
 * they fill. Both functions return the reader's status, and a key missing from these lists has no
 * way into the struct.
 */
#include "processor/config.hpp"

namespace marlix::processor {

using Presence = json::RecordReader::Presence;

// The names in quotes are the JSON contract with the page: renaming a struct member is free,
// renaming a key breaks callers.
Status read_record(const json::Node& node, ProcessInputItem& out) {
  return json::RecordReader("ProcessInputItem")
      .field("path", out.path)
      .field("input_image_url", out.input_image_url)
      .field("item_id", out.item_id)
      .field("item_index", out.item_index)
      .field("total_count", out.total_count)
      .field("retry_count", out.retry_count)
      .read(node);
}

Status read_record(const json::Node& node, ProcessConfig& out) {
  // Set before reading because the caller's object may already hold false, and an absent key,
  // allowed here by Presence::Defaulted, would otherwise leave that old value standing.
  out.move_processed_inputs = true;
  return json::RecordReader("ProcessConfig")
      .field("backend", out.backend)
      .field("base_url", out.base_url)
      .field("api_key", out.api_key)
      .field("model", out.model)
      .field("input_dir", out.input_dir)
      .field("input_paths", out.input_paths)
      .field("input_items", out.input_items)
      .field("batch_run_id", out.batch_run_id)
      .field("output_dir", out.output_dir)
      .field("prompt", out.prompt)
      .field("generation_prompt", out.generation_prompt)
      .field("aspect_ratio", out.aspect_ratio)
      .field("image_size", out.image_size)
      .field("quality", out.quality)
      .field("moderation", out.moderation)
      .field("official_special_id", out.official_special_id)
      .field("official_special_name", out.official_special_name)
      .field("is_refine_mode", out.is_refine_mode)
      .field("concurrency", out.concurrency)
      .field("persistent_mode", out.persistent_mode)
      .field("move_processed_inputs", out.move_processed_inputs, Presence::Defaulted)
      .field("cloud_server", out.cloud_server)
      .field("token", out.token)
      .field("trace_id", out.trace_id)
      .read(node);
}

}  // namespace marlix::processor
