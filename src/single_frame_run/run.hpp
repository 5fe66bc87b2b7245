#pragma once
// The page's long command `start_single_frame_task`: one run of one task, producing at most one candidate. The
// frame around the generation: trace id, diagnostics run, the save as "generating", the lifecycle events, and the
// outcome on the task row. A failed generation is an ordinary answer (the task, "failed", with its text); only the
// database frame around it answers with an error text.
#include <boost/asio/awaitable.hpp>

#include "core_state/core.hpp"
#include "diagnostics/sink.hpp"
#include "json/value.hpp"
#include "single_frame/store.hpp"
#include "support/result.hpp"

namespace marlix::single_frame {

// `diagnostics` receives every line of the run (the core's log in the program).
boost::asio::awaitable<Result<SingleFrameTaskDto>> run_single_frame_task(Core& core, DiagnosticsSink& diagnostics,
                                                                         SingleFrameTaskInput input);

boost::asio::awaitable<Result<json::Value>> start_single_frame_task(Core& core, SingleFrameTaskInput input);

}  // namespace marlix::single_frame
