/*
 * Turns the page-facing stop and cost calls into single `RunControl` calls; the stops only raise a
 * request and return without waiting for running work.
 */
#include "run_control/commands.hpp"

#include <nlohmann/json.hpp>

namespace marlix::run_control {

Result<json::Value> stop_processing(Core& core) {
  core.run_control.request_stop();
  return json::Value();
}

Result<json::Value> force_stop_processing(Core& core) {
  core.run_control.request_force_stop();
  return json::Value();
}

Result<json::Value> get_in_flight_cost(Core& core) {
  return json::Value(core.run_control.in_flight_credits());
}

}  // namespace marlix::run_control
