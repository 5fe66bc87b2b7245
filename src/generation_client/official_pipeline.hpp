#pragma once
// The single-frame run of an official preset: its steps in order, each intermediate one through
// `run_generation_step`, the last through `generate_and_save`, every step reported in the run's step log. No stop
// signal: the pipeline runs to its end or to its first failure, and nothing is retried or undone.
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "core/core.hpp"
#include "diagnostics/sink.hpp"
#include "gateway/request.hpp"
#include "generation_client/official_presets.hpp"

namespace marlix {

struct OfficialPipelineRun {
  net::HttpClient* client = nullptr;
  EventSink* window = nullptr;  // progress lines and step events
  std::string task_id;
  std::string trace_id;
  std::string selected_backend;
  std::optional<std::string> cloud_server;  // absent reads as empty
  std::optional<std::string> token;
  std::string staging_dir;  // receives the result
  std::optional<std::string> input_path;
  // The remembered address of the run's main image; used by every step that does not chain.
  std::optional<std::string> main_image_url;
};

// Any failure: `message` "{name}处理失败，请重试或导出诊断包联系支持", every other field absent but `uploaded`; the
// cause goes to the step log. Success: the last step's outcome, but for `uploaded`. Either way `uploaded.input_url`
// is the fresh upload of the run's main image an earlier step made, for the caller to remember.
boost::asio::awaitable<GenerationOutcome> run_official_pipeline(Core& core, DiagnosticsSink& diagnostics,
                                                                const OfficialPipeline& pipeline,
                                                                OfficialPipelineRun run);

}  // namespace marlix
