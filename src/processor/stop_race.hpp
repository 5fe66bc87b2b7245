#pragma once
// The batch's waits raced against the forced stop: a generation, one step of an official preset, and the pause
// between attempts. The watcher looks at the flag at once and then every 200 ms; the losing branch is dropped on
// the spot, which for a request closes its connection.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include "core_state/core.hpp"
#include "diagnostics/sink.hpp"
#include "gateway/request.hpp"
#include "generation_client/stop_watch.hpp"
#include "run_control/run_control.hpp"
#include "support/result.hpp"

namespace marlix::processor {

// The forced stop won the race.
struct Stopped {};

template <class T>
using OrStopped = std::variant<T, Stopped>;

// Any wait of an item raced against the batch's forced stop; the work is dropped at its next suspension when it
// loses.
template <class T>
boost::asio::awaitable<OrStopped<T>> race_forced_stop(boost::asio::awaitable<T> work, const RunControl& control) {
  std::optional<T> won = co_await unless_forced_stop(ForcedStops::batch_flag(control), std::move(work));
  if (!won) co_return Stopped{};
  co_return std::move(*won);
}

boost::asio::awaitable<OrStopped<GenerationOutcome>> generate_and_save_or_stop(Core& core, DiagnosticsSink& diagnostics,
                                                                               GenerationRequest request);

// One step of a preset that is not the last: its result address or its error text.
boost::asio::awaitable<OrStopped<AddressAnswer>> run_generation_step_or_stop(Core& core, DiagnosticsSink& diagnostics,
                                                                             GenerationRequest request);

// True when the whole wait ran out, false when a forced stop cut it short.
boost::asio::awaitable<bool> sleep_or_stop(const RunControl& control, std::chrono::milliseconds wait);

}  // namespace marlix::processor
