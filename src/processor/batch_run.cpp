/*
 * Runs a batch from its first checks to its stored totals. run_batch validates folders and prompt,
 * collects the inputs, writes the run's row, then starts workers that draw inputs from one shared
 * queue until it is empty or a stop is asked for. The workers share a RunShared object holding the
 * queue, the item template and the success and failure counters, and those counters are read once
 * all workers have ended. Database work for the run's row goes to the blocking pool, away from the
 * coroutines' threads. start_processing is the entry that also starts owed refunds beside the
 * batch.
 */
#include "processor/batch_run.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <exception>
#include <filesystem>

#include "core_state/build_config.hpp"
#include "db/batch_runs.hpp"
#include "db/connection.hpp"
#include "diagnostics/diagnostics.hpp"
#include "generation_run/charge_journal.hpp"
#include "generation_run/owed_refunds.hpp"
#include "json/builders.hpp"
#include "net/client.hpp"
#include "processor/inputs.hpp"
#include "processor/item_events.hpp"
#include "processor/item_stages.hpp"
#include "runtime/runtime.hpp"
#include "support/os_error.hpp"
#include "support/text.hpp"

namespace marlix::processor {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// An embedded NUL would end the path early at the C interface: "/in", NUL, "x" would be tested as
// "/in". Such paths are therefore refused before any system call.
bool has_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

// An empty list counts the same as no list, so the input folder must then exist.
bool has_explicit_inputs(const ProcessConfig& c) {
  return (c.input_items && !c.input_items->empty()) || (c.input_paths && !c.input_paths->empty());
}

// The trimmed generation prompt when it has text, else the trimmed prompt (possibly empty).
std::string effective_prompt(const ProcessConfig& c) {
  if (c.generation_prompt) {
    const std::string_view g = text::trim(*c.generation_prompt);
    if (!g.empty()) return std::string(g);
  }
  return std::string(text::trim(c.prompt));
}

// An id made of blanks counts as no id, so the run gets a generated one instead of a row with an
// empty key.
std::optional<std::string> trimmed_run_id(const ProcessConfig& c) {
  if (!c.batch_run_id) return std::nullopt;
  const std::string_view id = text::trim(*c.batch_run_id);
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

// Stores the prompt as it was given, not the trimmed one that effective_prompt picks for
// generation. `total` is the number of inputs collected, including those a stop may later keep
// from starting.
db::NewBatchRun new_run_row(const ProcessConfig& c, const std::string& run_id, std::size_t total) {
  db::NewBatchRun r;
  r.id = run_id;
  r.input_dir = c.input_dir;
  r.output_dir = c.output_dir;
  r.prompt = c.prompt;
  r.official_special_id = c.official_special_id;
  r.official_special_name = c.official_special_name;
  r.backend = c.backend;
  r.model = c.model;
  r.aspect_ratio = c.aspect_ratio;
  r.image_size = c.image_size;
  r.concurrency = c.concurrency;
  r.persistent_mode = c.persistent_mode;
  r.total_count = static_cast<std::int64_t>(total);
  return r;
}

// Uses a connection opened for this one lookup. step() tells whether a row came back, which is the
// answer itself; false means the run is absent, while a database failure comes back as an error
// and must not be read as absence.
Result<bool> batch_run_exists(const Core& core, const std::string& run_id) {
  auto connection = db::open_database(core.db);
  if (!connection) return fail(connection.error());
  auto statement = db::Statement::prepare(*connection, "SELECT 1 FROM batch_runs WHERE id = ?1 LIMIT 1");
  if (!statement) return fail(statement.error());
  if (auto st = statement->bind(1, run_id); !st) return fail(st.error());
  return statement->step();
}

struct RunRow {
  bool recount = false;  // chosen items of an existing run: its row stays, its counts come from its items
};

// Writes the row of a fresh run. A re-run of chosen items keeps the row it names; when that row is gone (the run
// was deleted meanwhile) it is written as for a fresh run, or every item row would be refused by its foreign key.
Result<RunRow> write_run_row(Core& core, const ProcessConfig& config, const std::string& run_id, bool recount,
                             std::size_t total) {
  if (recount) {
    auto exists = batch_run_exists(core, run_id);
    if (!exists) return fail("创建批次记录失败: " + exists.error());
    if (*exists) return RunRow{true};
  }
  if (auto st = db::insert_batch_run(core.db, new_run_row(config, run_id, total)); !st) {
    return fail("创建批次记录失败: " + st.error());
  }
  // False also for a re-run whose row had to be written anew, so its totals come from this call's
  // counters.
  return RunRow{false};
}

// Takes the run's inputs in order until none is left or a stop is asked for; what it has not taken never starts.
asio::awaitable<void> run_worker(std::shared_ptr<RunShared> run) {
  // The coroutine holds its own shared pointer, so the run's state stays alive for as long as a
  // worker does.
  RunControl& control = run->core.run_control;
  for (;;) {
    if (control.stop_requested()) {
      std::vector<BatchInput> rest = run->waiting.drop_rest();
      // Whichever worker empties the queue writes the line; the others find nothing left and stay
      // silent, so one stop gives one line. If the queue had already run dry, no line is written.
      if (!rest.empty()) {
        emit_sidecar_message(run->core, run->diagnostics, "warning", kStopRequestedLine);
        // Freed on the blocking pool: on this thread, a hundred thousand records would hold up the stopping items
        // that share it.
        asio::post(run->core.runtime.blocking_pool(), [rest = std::move(rest)]() mutable { rest.clear(); });
      }
      co_return;
    }
    std::optional<WaitingInput> next = run->waiting.take();
    if (!next) co_return;
    std::exception_ptr fault;
    try {
      // Awaited before the next input is taken, so a worker has one item in hand at a time and the
      // number of workers is the concurrency limit. Items already under way when a stop comes are
      // not cut off by this loop.
      co_await process_batch_item(run, std::move(next->input), next->position);
    } catch (...) {
      fault = std::current_exception();
    }
    // A fault ends this item alone: it counts in neither number, and the worker goes on with the next input.
    if (fault) runtime::report_fault("batch item", fault);
  }
}

void spawn_workers(const std::shared_ptr<RunShared>& run, std::size_t concurrency) {
  // No more workers than waiting inputs: a concurrency of 8 with 3 inputs starts 3.
  const std::size_t n = std::min<std::size_t>(concurrency, run->waiting.waiting());
  // Counted in full before the first spawn. Adding one at a time would let a quick worker bring
  // the count back to zero while others were still to be started, and run_batch would stop waiting
  // too early.
  run->workers.add(n);
  for (std::size_t k = 0; k < n; ++k) {
    // A strand for each worker keeps the steps of its item from running at the same time, while
    // different workers may still run in parallel on the executor's threads.
    auto strand = asio::make_strand(run->core.runtime.executor());
    // This handler runs whether the worker returned or threw, so done() matches add(n). Without it
    // after a fault, run_batch would wait forever.
    asio::co_spawn(strand, run_worker(run), [run](std::exception_ptr error) {
      if (error) runtime::report_fault("batch worker", error);
      run->workers.done();
    });
  }
}

}  // namespace

std::string generate_batch_run_id(Core& core) {
  return "vorel-" + std::to_string(core.id_clock.next());
}

// image_count is null because the summary is built before the inputs are collected; the
// batch_input_ready event gives the number later. input_paths_count tells a missing list (null)
// from an empty one (0).
json::Value batch_run_summary(const ProcessConfig& c) {
  return json::sorted_object({
      {"schema_version", json::Value(1)},
      {"client_version", json::from_text(build_config::kVersion)},
      {"backend", json::from_text(c.backend)},
      {"model", json::from_text(c.model)},
      {"aspect_ratio", json::from_text(c.aspect_ratio)},
      {"image_size", json::from_optional_text(c.image_size)},
      {"quality", json::from_optional_text(c.quality)},
      {"moderation", json::from_optional_text(c.moderation)},
      {"concurrency", json::Value(c.concurrency)},
      {"persistent_mode", json::Value(c.persistent_mode)},
      {"is_refine_mode", json::Value(c.is_refine_mode)},
      {"image_count", json::Value()},
      {"input_paths_count", c.input_paths ? json::Value(c.input_paths->size()) : json::Value()},
      {"batch_run_id", json::from_optional_text(c.batch_run_id)},
      {"trace_id", json::from_optional_text(c.trace_id)},
      {"input_dir", json::from_text(c.input_dir)},
      {"output_dir", json::from_text(c.output_dir)},
      {"cloud_server", json::from_text(c.cloud_server)},
      {"prompt", json::from_text(c.prompt)},
      {"official_special_id", json::from_optional_text(c.official_special_id)},
      {"official_special_name", json::from_optional_text(c.official_special_name)},
  });
}

// Returns the first problem found, recording it in the diagnostics as well. The output path is
// judged before anything is created, so a refused one leaves no folder behind.
Status check_batch_dirs(DiagnosticsSink& diagnostics, const ProcessConfig& c) {
  if (!has_explicit_inputs(c)) {
    struct stat st {};
    if (has_nul(c.input_dir) || ::stat(c.input_dir.c_str(), &st) != 0) {
      diagnostics.record_event("error", "input_dir_missing", "input directory does not exist",
                               json::sorted_object({{"input_dir", json::from_text(c.input_dir)}}));
      return fail(std::string(kInputDirMissing));
    }
  }
  std::string error;
  if (has_nul(c.output_dir)) {
    error = "路径含有空字符";
  } else if (!fs::path(c.output_dir).is_absolute()) {
    // Relative to whatever folder the host was started in: nothing the user chose.
    error = "路径不是绝对路径";
  } else {
    std::error_code ec;
    // A folder that exists already sets no error, so repeated runs into one folder pass.
    fs::create_directories(fs::path(c.output_dir), ec);
    if (ec) error = os_error_text(ec);
  }
  if (!error.empty()) {
    diagnostics.record_event(
        "error", "output_dir_create_failed", "failed to create output directory",
        json::sorted_object({{"error", json::from_text(error)}, {"output_dir", json::from_text(c.output_dir)}}));
    return fail("创建输出目录失败: " + error);
  }
  return ok();
}

// Gathers the settings that a run's items have in common. The prompt is kept twice, as given and
// as effective_prompt resolves it; the concurrency and the input lists concern the run and are
// left out.
ItemTemplate build_item_template(const ProcessConfig& c, std::string run_id) {
  ItemTemplate t;
  t.run_id = std::move(run_id);
  t.backend = c.backend;
  t.base_url = c.base_url;
  t.api_key = c.api_key;
  t.model = c.model;
  t.prompt = c.prompt;
  t.effective_prompt = effective_prompt(c);
  t.aspect_ratio = c.aspect_ratio;
  t.output_dir = fs::path(c.output_dir);
  t.cloud_server = c.cloud_server;
  t.token = c.token;
  t.quality = c.quality;
  t.moderation = c.moderation;
  t.official_special_id = c.official_special_id;
  t.official_special_name = c.official_special_name;
  t.trace_id = c.trace_id;
  t.is_refine_mode = c.is_refine_mode;
  t.persistent_mode = c.persistent_mode;
  t.move_processed_inputs = c.move_processed_inputs;
  return t;
}

std::size_t effective_concurrency(std::uint32_t concurrency) {
  return concurrency == 0 ? 1 : concurrency;
}

asio::awaitable<Result<json::Value>> run_batch(Core& core, DiagnosticsSink& diagnostics, ItemStages& stages,
                                               ProcessConfig config) {
  // A stop left over from an earlier run would otherwise make the workers drop the whole queue at
  // their first check.
  core.run_control.clear_stop_flags();
  // Before anything is logged: no line of this run may carry them.
  ::marlix::diagnostics::remember_secret(core.diagnostics, config.token);
  ::marlix::diagnostics::remember_secret(core.diagnostics, config.api_key);
  ::marlix::diagnostics::start_diagnostics_run(core.diagnostics, core.settings.dirs, batch_run_summary(config));

  // The folder check comes before the prompt check: with both at fault the user sees the folder's
  // message, and a run refused for its prompt may already have created the output folder.
  if (auto st = check_batch_dirs(diagnostics, config); !st) co_return fail(st.error());
  const std::string prompt = effective_prompt(config);
  if (prompt.empty()) {
    diagnostics.record_event(
        "error", "prompt_missing", "generation prompt is empty",
        json::sorted_object({{"batch_run_id", json::from_optional_text(config.batch_run_id)},
                             {"official_special_id", json::from_optional_text(config.official_special_id)}}));
    co_return fail(std::string(kPromptMissing));
  }
  auto collected = collect_input_images(diagnostics, config);
  if (!collected) co_return fail(collected.error());
  std::vector<BatchInput> inputs = std::move(*collected);
  diagnostics.record_event("info", "batch_input_ready", "batch input ready",
                           json::sorted_object({{"image_count", json::Value(inputs.size())}}));

  bool any_item_id = false;
  for (const auto& in : inputs) any_item_id = any_item_id || in.item_id.has_value();
  const std::optional<std::string> given_id = trimmed_run_id(config);
  const std::string run_id = given_id ? *given_id : generate_batch_run_id(core);

  // Entered before the first write, left after the final totals: a recovery meanwhile leaves this run's items
  // alone.
  db::RunningBatchRuns::Registration running = core.db.running_batch_runs.enter(run_id);
  // A given id alone is a fresh run under that id. Only together with at least one input that
  // names an existing item does it ask for the re-run treatment in write_run_row.
  const bool recount_wanted = given_id && any_item_id;
  // Captures by reference, which holds because the call is awaited in this same frame. It reads
  // inputs.size(), so it has to finish before the inputs are moved into RunShared below.
  auto write_row = [&core, &config, &run_id, recount_wanted, &inputs] {
    return write_run_row(core, config, run_id, recount_wanted, inputs.size());
  };
  const Result<RunRow> row = co_await runtime::blocking(core.runtime, write_row);
  if (!row) co_return fail(row.error());

  auto run =
      std::make_shared<RunShared>(core, diagnostics, stages, build_item_template(config, run_id), std::move(inputs));
  spawn_workers(run, effective_concurrency(config.concurrency));
  // Past this point no worker is left to change the counters, so the totals read below are final.
  co_await run->workers.wait();

  // Read after the workers have ended, so a stop asked for during the last item marks the run
  // cancelled even if all its inputs were processed.
  const bool stopped = core.run_control.stop_requested() || core.run_control.force_stop_requested();
  const std::string status = stopped ? "cancelled" : "completed";
  // The two numbers may add up to less than the inputs: of 10, with 6 done, 1 failed, 1 ended by a
  // fault and 2 dropped by a stop, they are 6 and 1.
  const std::uint64_t s = run->succeeded.load();
  const std::uint64_t f = run->failed.load();
  const bool recount = row->recount;
  auto finish = [&core, &run_id, &status, recount, s, f] {
    // Re-running 2 items of a 50-item run would otherwise replace the run's totals with counts out
    // of 2; here they are taken afresh from its item rows.
    if (recount) return db::recount_batch_run(core.db, run_id, status);
    return db::finish_batch_run(core.db, run_id, static_cast<std::int64_t>(s), static_cast<std::int64_t>(f), status);
  };
  const Status finished = co_await runtime::blocking(core.runtime, finish);
  // A failure to store the totals is only a warning: the items have been processed by now, and the
  // caller still gets the counts.
  if (!finished) {
    diagnostics.record_event(
        "warning", "batch_run_finish_persist_failed", "failed to persist batch run completion",
        json::sorted_object({{"batch_run_id", json::from_text(run_id)}, {"error", json::from_text(finished.error())}}));
  }
  running.release();

  emit_sidecar_message(core, diagnostics, "info",
                       "批处理完成: 成功 " + std::to_string(s) + ", 失败 " + std::to_string(f));
  diagnostics.record_event("info", "run_finished", "batch finished",
                           json::sorted_object({{"failed", json::Value(f)}, {"succeeded", json::Value(s)}}));
  // These are this call's own counts, so after a re-run of chosen items they can differ from the
  // totals stored in the row.
  co_return json::sorted_object({{"failed", json::Value(f)}, {"succeeded", json::Value(s)}});
}

asio::awaitable<Result<json::Value>> start_processing(Core& core, ProcessConfig config) {
  // A log-in at hand: what a dead process left owed on this server is refunded beside the batch.
  generation_run::start_owed_refunds(
      {core.runtime, core.http, net::batch_run_profile(), core.diagnostics,
       generation_run::charge_journal_folder(core.settings.dirs.data), core.settings.direct_timings.refund_timeout},
      config.cloud_server, config.token);
  // The config is moved here, after the refunds above have been given its server and token;
  // swapping the two would hand them moved-from strings.
  co_return co_await run_batch(core, core.diagnostics, batch_item_stages(), std::move(config));
}

}  // namespace marlix::processor
