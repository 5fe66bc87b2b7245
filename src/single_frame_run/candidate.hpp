#pragma once
// The working body of one single-frame run: prompt check, staging folder, the images against the upload cache,
// the start spacing, the billing on the direct route, the generation, and the candidate file and row. Every step
// goes to the run's step log.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "core_state/core.hpp"
#include "diagnostics/sink.hpp"
#include "net/client.hpp"
#include "single_frame/records.hpp"
#include "single_frame/store.hpp"
#include "support/result.hpp"

namespace marlix::single_frame {

struct CandidateRun {
  Core& core;
  DiagnosticsSink& diagnostics;
  net::HttpClient& client;
  const SingleFrameTaskInput& input;
  std::string trace_id;
  // The forced-stop count when the run began: only a later forced stop ends it.
  std::uint64_t force_stops_seen = 0;
};

// Success: the candidate file lies in the task's staging folder, its row is inserted and the task row is marked
// completed. Failure: the text the task keeps as its error. `task` is written back with the run's image-host
// addresses, upload sizes, staging folder and reference uploads as far as the run got.
//
// Concurrent runs of one task each work in a hidden sub-folder of the staging folder of their own (the gateway's
// output folder), removed on every way out; the result moves up into the staging folder with a move that never
// replaces a file. A billed cost counts in the running cost from the billing until the generation has ended. A
// step that throws ends the run with "单帧生成异常: {what}", its cost released and its bill refunded.
boost::asio::awaitable<Status> generate_single_frame_candidate(CandidateRun run, SingleFrameTaskDto& task);

}  // namespace marlix::single_frame
