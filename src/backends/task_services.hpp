#pragma once
// The direct clients of the two task services "ai521" and "dbgoc": the task routine of task_polling.hpp with each
// service's settings, and the one wording of its steps in which only the service's name differs.
#include <boost/asio/awaitable.hpp>
#include <string>

#include "backends/outside_request.hpp"
#include "backends/settings.hpp"
#include "backends/task_polling.hpp"
#include "diagnostics/sink.hpp"
#include "support/result.hpp"

namespace marlix::backends {

const TaskServiceTexts& ai521_texts();
const TaskServiceTexts& dbgoc_texts();

// The result's address, or the first failure's text; with the uploads made either way.
boost::asio::awaitable<AddressAnswer> run_ai521_generation(DirectRoute route, DiagnosticsSink& diagnostics,
                                                           OutsideClientRequest request);
boost::asio::awaitable<AddressAnswer> run_dbgoc_generation(DirectRoute route, DiagnosticsSink& diagnostics,
                                                           OutsideClientRequest request);

}  // namespace marlix::backends
