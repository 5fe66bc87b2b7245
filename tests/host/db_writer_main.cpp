// A stand-in for a batch run that dies: it records one run and then streams item events into the database, as the
// batch processor does, until it is killed. Prints "ready" once some items are written. Test-only.
#include <cstdio>
#include <string>

#include "core_state/core.hpp"
#include "db/batch_items.hpp"
#include "db/batch_runs.hpp"
#include "db/schema.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace marlix;

class NoPage final : public Host {
 public:
  void emit_event(std::string_view, std::string) override {}
  DialogAnswer run_dialog(const DialogRequest&) override { return {}; }
};

int fail_with(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return fail_with("usage: marlix_db_writer DATA_FOLDER");
  runtime::Runtime rt(1, 1);
  NoPage page;
  CoreSettings settings;
  settings.dirs.data = argv[1];
  Core core(settings, rt, page);
  if (auto st = db::init_database(core.db, core.settings.dirs); !st) return fail_with(st.error());

  db::NewBatchRun run;
  run.id = "vorel-killed";
  run.input_dir = "/in";
  run.output_dir = "/out";
  run.prompt = "p";
  run.backend = "xais_async";
  run.model = "m";
  run.aspect_ratio = "1:1";
  run.concurrency = 4;
  run.total_count = 1000000;
  if (auto st = db::insert_batch_run(core.db, run); !st) return fail_with(st.error());

  for (std::int64_t i = 0;; ++i) {
    db::ItemEventRow e;
    e.item_id = "item-" + std::to_string(i);
    e.batch_run_id = run.id;
    e.index = i;
    e.file_name = std::to_string(i) + ".jpg";
    e.original_path = "/in/" + e.file_name;
    e.progress_text = "处理中";
    for (const char* step : {"started", "billing", "generating"}) {
      e.type = step == std::string("started") ? "item_started" : "item_progress";
      e.status = step;
      if (auto st = db::upsert_batch_item(core.db, e); !st) return fail_with(st.error());
    }
    if (auto st = db::update_batch_item_billing(core.db, e.item_id, "task-" + std::to_string(i), 0.5); !st) {
      return fail_with(st.error());
    }
    // Every third item stays in progress; the others complete, as under a concurrency limit.
    if (i % 3 != 0) {
      e.type = "item_completed";
      e.status = "completed";
      e.output_path = "/out/" + e.file_name;
      if (auto st = db::upsert_batch_item(core.db, e); !st) return fail_with(st.error());
    }
    if (i == 20) {
      std::printf("ready\n");
      std::fflush(stdout);
    }
  }
}
