#pragma once
// Official presets: fixed recipes of several generation steps picked by name instead of a prompt. The table holds
// the built-in apparel retouch; `resolve_step_backend` picks each step's backend and model from the backend the
// user selected; `run_generation_step` runs a step that is not the last and keeps only its result's address.
#include <boost/asio/awaitable.hpp>
#include <span>
#include <string>
#include <string_view>

#include "backends/settings.hpp"
#include "diagnostics/sink.hpp"
#include "gateway/request.hpp"
#include "support/result.hpp"

namespace marlix {

struct OfficialPipelineStep {
  std::string_view name;
  std::string_view prompt;  // the whole prompt, sent unchanged
  std::string_view aspect_ratio;
  bool use_banana_model = false;       // picks the model family; false also rules the xais backends out
  bool chain_previous_output = false;  // the main image is the previous step's result
  bool attach_run_image = false;       // the run's main image goes as the only reference
};

struct OfficialPipeline {
  std::string_view id;
  std::string_view name;  // named in every failure text of the preset
  std::span<const OfficialPipelineStep> steps;
};

std::span<const OfficialPipeline> official_pipelines();
// The preset whose id equals the trimmed identifier byte for byte, or none.
const OfficialPipeline* find_official_pipeline(std::string_view identifier);

struct ResolvedPipelineStep {
  std::string name;
  std::string backend;
  std::string model;
  std::string prompt;
  std::string aspect_ratio;
  bool chain_previous_output = false;
  bool attach_run_image = false;
};

// `selected_backend` is trimmed; the comparisons are exact.
Result<ResolvedPipelineStep> resolve_step_backend(const OfficialPipeline& pipeline, const OfficialPipelineStep& step,
                                                  std::string_view selected_backend);

// A step that is not the last: the server route submits and keeps the trimmed result address (nothing is
// downloaded); the direct route runs the client of the exact identifier. Errors come back unchanged, with the
// uploads made either way.
boost::asio::awaitable<AddressAnswer> run_generation_step(backends::GenerationServices services,
                                                          DiagnosticsSink& diagnostics, GenerationRequest request);

}  // namespace marlix
