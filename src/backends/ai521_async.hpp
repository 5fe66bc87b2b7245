#pragma once
// The direct client of "ai521": the task routine of task_polling.hpp with this service's settings and texts.
#include <boost/asio/awaitable.hpp>
#include <string>

#include "backends/outside_request.hpp"
#include "backends/settings.hpp"
#include "backends/task_polling.hpp"
#include "diagnostics/sink.hpp"
#include "support/result.hpp"

namespace marlix::backends {

const TaskServiceTexts& ai521_texts();

// The result's address, or the first failure's text.
boost::asio::awaitable<Result<std::string>> run_ai521_generation(DirectRoute route, DiagnosticsSink& diagnostics,
                                                                 OutsideClientRequest request);

}  // namespace marlix::backends
