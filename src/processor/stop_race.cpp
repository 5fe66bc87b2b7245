/*
 * Runs a generation, a preset step or a pause side by side with a watch on the batch's forced stop
 * and tells which ended first. The two generation calls build their work and hand it to
 * `race_forced_stop`, which answers with the result or `Stopped`. The pause has no result to
 * carry, so it races its own timer and answers with a bool.
 */
#include "processor/stop_race.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "generation_client/generate.hpp"
#include "generation_client/official_presets.hpp"

namespace marlix::processor {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;  // the timer against the watcher

namespace {

asio::awaitable<void> sleep_for(std::chrono::milliseconds wait) {
  // The timer lives in this coroutine's frame, so dropping the pause when the stop wins also ends
  // its wait.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(wait);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

asio::awaitable<OrStopped<GenerationOutcome>> generate_and_save_or_stop(Core& core, DiagnosticsSink& diagnostics,
                                                                        GenerationRequest request) {
  asio::awaitable<GenerationOutcome> work =
      generate_and_save(core.generation_services(), diagnostics, std::move(request));
  co_return co_await race_forced_stop(std::move(work), core.run_control);
}

asio::awaitable<OrStopped<AddressAnswer>> run_generation_step_or_stop(Core& core, DiagnosticsSink& diagnostics,
                                                                      GenerationRequest request) {
  asio::awaitable<AddressAnswer> work =
      ::marlix::run_generation_step(core.generation_services(), diagnostics, std::move(request));
  co_return co_await race_forced_stop(std::move(work), core.run_control);
}

asio::awaitable<bool> sleep_or_stop(const RunControl& control, std::chrono::milliseconds wait) {
  asio::awaitable<void> timer = sleep_for(wait);
  asio::awaitable<void> watch = ForcedStops::batch_flag(control).watch();
  // Both branches return nothing, so only the index tells them apart: 0 is the timer, 1 the
  // watcher. The operands' order therefore decides the meaning of the answer.
  std::variant<std::monostate, std::monostate> won = co_await (std::move(timer) || std::move(watch));
  co_return won.index() == 0;
}

}  // namespace marlix::processor
