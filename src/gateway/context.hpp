#pragma once
// What every step of the gateway borrows from its caller besides the request: the blocking pool for image and file
// work, and the diagnostics log.
#include "diagnostics/sink.hpp"
#include "runtime/runtime.hpp"

namespace marlix {

struct GatewayContext {
  runtime::Runtime& runtime;
  DiagnosticsSink& diagnostics;
};

}  // namespace marlix
