/*
 * Commands to stop batch runs, gently or by force, and to read the running cost in credits.
 */
#pragma once
#include "core_state/core.hpp"
#include "json/value.hpp"
#include "support/result.hpp"

namespace marlix::run_control {

Result<json::Value> stop_processing(Core& core);
Result<json::Value> force_stop_processing(Core& core);
Result<json::Value> get_in_flight_cost(Core& core);

}  // namespace marlix::run_control
