#pragma once
// The direct client of "dbgoc": the task routine of task_polling.hpp with this service's settings and texts.
#include <boost/asio/awaitable.hpp>
#include <string>

#include "backends/outside_request.hpp"
#include "backends/settings.hpp"
#include "backends/task_polling.hpp"
#include "diagnostics/sink.hpp"
#include "support/result.hpp"

namespace marlix::backends {

const TaskServiceTexts& dbgoc_texts();

// The result's address, or the first failure's text.
boost::asio::awaitable<Result<std::string>> run_dbgoc_generation(DirectRoute route, DiagnosticsSink& diagnostics,
                                                                 OutsideClientRequest request);

}  // namespace marlix::backends
