#pragma once
// A batch run's configuration with every key the page sends, in the page's order, for tests that start runs; a
// test changes only the keys its case is about.
#include <string>

#include "json/value.hpp"

namespace marlix::testing {

inline json::Value batch_run_config(const std::string& input_dir, const std::string& output_dir,
                                    const std::string& cloud_server, const std::string& token) {
  return json::Value{{"backend", "xais"},
                     {"base_url", ""},
                     {"api_key", ""},
                     {"model", "gpt-image-2"},
                     {"input_dir", input_dir},
                     {"input_paths", nullptr},
                     {"input_items", nullptr},
                     {"batch_run_id", nullptr},
                     {"output_dir", output_dir},
                     {"prompt", "换成白底"},
                     {"generation_prompt", nullptr},
                     {"aspect_ratio", "1:1"},
                     {"image_size", nullptr},
                     {"quality", nullptr},
                     {"moderation", nullptr},
                     {"official_special_id", nullptr},
                     {"official_special_name", nullptr},
                     {"is_refine_mode", false},
                     {"concurrency", 3},
                     {"persistent_mode", false},
                     {"move_processed_inputs", true},
                     {"cloud_server", cloud_server},
                     {"token", token},
                     {"trace_id", nullptr}};
}

}  // namespace marlix::testing
