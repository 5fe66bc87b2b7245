#pragma once
// The single-frame run of an official preset: its steps in order, each intermediate one through
// `run_generation_step`, the last through `generate_and_save`, every step reported in the run's step log. No stop
// signal: the pipeline runs to its end or to its first failure, and nothing is retried or undone.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "backends/settings.hpp"
#include "diagnostics/sink.hpp"
#include "gateway/request.hpp"
#include "generation_client/official_presets.hpp"
#include "support/event_sink.hpp"

namespace marlix {

// One step of a preset as the stepper's caller sees it.
struct PresetStepView {
  std::uint64_t number = 0;  // from 1
  bool last = false;
  const OfficialPipelineStep* step = nullptr;
  const ResolvedPipelineStep* resolved = nullptr;  // null until the step's backend is resolved
  bool has_previous_result = false;
};

// What each caller of the stepper does its own way: its log lines and events, the request its steps start from,
// and how it races each step against a forced stop.
struct PresetStepHooks {
  // The request every step starts from; the stepper sets backend, model, prompt, ratio, input and references.
  std::function<GenerationRequest(const PresetStepView&)> base_request;
  std::function<void(const PresetStepView&, const std::string& error)> resolve_failed;
  std::function<boost::asio::awaitable<void>(const PresetStepView&)> step_started;
  std::function<void(const PresetStepView&)> step_done;  // a step before the last has its result's address
  std::function<void(const PresetStepView&, const std::string& error)> step_failed;
  // The work of a step before the last and of the last one; none when a forced stop came first.
  std::function<boost::asio::awaitable<std::optional<AddressAnswer>>(GenerationRequest)> run_step;
  std::function<boost::asio::awaitable<std::optional<GenerationOutcome>>(GenerationRequest)> run_last;
  // A fresh upload of the run's image made by a step that then failed is still kept (for a later attempt).
  bool keep_upload_of_failed_step = false;
  // A mask one step uploaded serves the later steps, as one generation has one mask.
  bool carry_mask = false;
};

// The run's image as the steps share it: a step that does not chain uploads it, and the later steps and the
// caller use that address.
struct PresetCarry {
  std::optional<std::string> main_image_url;
  std::optional<std::string> main_image_upload;  // the fresh upload a step made, if any
};

// The preset's steps in order, each before the last through `run_step`, the last through `run_last`. Any failure:
// the outcome "{name}处理失败，请重试或导出诊断包联系支持" with nothing else, the cause told to the hooks. Success:
// the last step's outcome. None: a forced stop ended a step.
boost::asio::awaitable<std::optional<GenerationOutcome>> step_official_preset(const OfficialPipeline& pipeline,
                                                                              std::string_view selected_backend,
                                                                              PresetCarry& carry,
                                                                              const PresetStepHooks& hooks);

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
boost::asio::awaitable<GenerationOutcome> run_official_pipeline(backends::GenerationServices services,
                                                                DiagnosticsSink& diagnostics,
                                                                const OfficialPipeline& pipeline,
                                                                OfficialPipelineRun run);

}  // namespace marlix
