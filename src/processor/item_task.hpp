#pragma once
// One batch item from when a worker of its run takes it to its end: the process-wide start spacing, the start
// report, the legacy task row and the plugin hook, then the item's stages (attempts and completion, see
// item_stages.hpp), and the run's counters.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core_state/core.hpp"
#include "diagnostics/sink.hpp"
#include "generation_run/billed_task.hpp"
#include "net/client.hpp"
#include "processor/inputs.hpp"
#include "processor/item_events.hpp"
#include "processor/permits.hpp"
#include "processor/waiting_inputs.hpp"
#include "run_control/run_control.hpp"
#include "upload/prepare.hpp"

namespace marlix::processor {

class ItemStages;

// The run's settings every item copies.
struct ItemTemplate {
  std::string run_id;
  std::string backend;
  std::string base_url;
  std::string api_key;
  std::string model;
  std::string prompt;            // as the user typed it
  std::string effective_prompt;  // trimmed generation prompt, else trimmed prompt
  std::string aspect_ratio;
  std::filesystem::path output_dir;
  std::string cloud_server;
  std::string token;
  std::optional<std::string> quality;
  std::optional<std::string> moderation;
  std::optional<std::string> official_special_id;
  std::optional<std::string> official_special_name;
  std::optional<std::string> trace_id;
  bool is_refine_mode = false;
  bool persistent_mode = false;
  bool move_processed_inputs = true;
};

// What lives once per run and every worker shares. Workers hold it by shared pointer, so it outlives the last of
// them even when the run's own frame has gone.
struct RunShared {
  RunShared(Core& c, DiagnosticsSink& d, ItemStages& s, ItemTemplate t, std::vector<BatchInput> inputs)
      : core(c),
        diagnostics(d),
        stages(s),
        item_template(std::move(t)),
        client(c.http, net::batch_run_profile()),
        count(inputs.size()),
        waiting(std::move(inputs)) {}
  Core& core;
  DiagnosticsSink& diagnostics;
  ItemStages& stages;
  const ItemTemplate item_template;
  net::HttpClient client;
  const std::uint64_t count;
  // The run's concurrency is its number of workers: each takes the next waiting input once its item has ended.
  WaitingInputs waiting;
  WaitGroup workers;
  std::atomic<std::uint64_t> succeeded{0};
  std::atomic<std::uint64_t> failed{0};
};

// The item's own record, read and changed by its stages.
struct ItemContext {
  Core& core;
  DiagnosticsSink& diagnostics;
  ItemTemplate item_template;
  net::HttpClient& client;
  // The task the item's billing opened (direct route): its share of the running cost, settled once on every path
  // out of the attempt that billed it, released with the item at the latest.
  generation_run::BilledTask charge;
  std::optional<std::string> input_image_url;  // the item's current input address
  std::optional<std::string> error_message;
  // The item's photo, read and fitted for the upload while the item waited for its start; the first request that
  // uploads the photo takes it.
  std::optional<upload::PreparedUpload> prepared_input;
  // The stages' first "generating" report went out with the start report (see `ItemStages::report_with_start`).
  bool generating_reported = false;
};

// Who the item is, as its stages and reports name it.
struct ItemSubject {
  std::string item_id;
  std::filesystem::path path;
  std::string file_name;
  std::uint64_t index = 0;     // the page's numbering when given, else the position
  std::uint64_t total = 0;     // the page's count when given, else the run's
  std::uint64_t position = 0;  // among the run's spawned inputs, from 0
  std::uint64_t count = 0;     // inputs of the run
  std::uint32_t retry_count = 0;
};

struct ItemCompleted {
  std::optional<double> credits_cost;
  std::string message;
  std::optional<std::string> cloud_task_id;
  std::optional<std::filesystem::path> saved_output_path;
  std::uint32_t retry_count = 0;
  // A progress report made as the attempt ended, written and sent with the completion report (one commit for both).
  std::optional<BatchItemEvent> report_before;
};
struct ItemFailed {
  std::string message;  // already in the user's wording
  std::uint32_t retry_count = 0;
  std::optional<std::string> server_text;  // what the server itself answered, when it said anything
};
// The end of an item that failed with `technical`: the user's message for it, and the server's own words.
ItemFailed item_failed_with(std::string_view technical, std::uint32_t retry_count);
struct ItemCancelled {
  std::uint32_t retry_count = 0;
};
using ItemOutcome = std::variant<ItemCompleted, ItemFailed, ItemCancelled>;

// "{file name}-{unix ms}", the millisecond strictly increasing within the process so that two inputs of one name
// started in one millisecond keep two rows.
std::string generate_item_id(Core& core, std::string_view file_name);

// An event of the item with the context's current input address; no output path, no error text.
BatchItemEvent make_item_event(const ItemContext& context, const ItemSubject& item, std::string type,
                               std::string status, std::string progress_text, std::uint32_t retry_count);

// Never throws out of the item's reports; a fault inside a stage ends the task (the run passes over it).
boost::asio::awaitable<void> process_batch_item(std::shared_ptr<RunShared> run, BatchInput input,
                                                std::uint64_t position);

}  // namespace marlix::processor
