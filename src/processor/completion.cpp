/*
 * Finishes a batch item that has a result. complete_batch_item first settles the output path, then
 * moves the original if the template asks for it, and then writes the completed event together
 * with the billing and task records. Progress and the plugin hook follow once that write has been
 * awaited. A failed move becomes a warning, and the event then carries the original's old path.
 */
#include "processor/completion.hpp"

#include "db/batch_items.hpp"
#include "db/legacy_tasks.hpp"
#include "json/builders.hpp"
#include "plugin_core/hooks.hpp"
#include "processor/item_events.hpp"
#include "runtime/runtime.hpp"
#include "support/files.hpp"
#include "support/os_error.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"

namespace marlix::processor {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Any entry counts, a dangling link included: its name is taken.
bool entry_exists(const fs::path& p) {
  // symlink_status looks at the link itself and not at its target. An entry whose status cannot be
  // read counts as absent here; in move_processed_input the no-replace move then has the last
  // word.
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(p, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

// The extension arrives with its dot or empty, so stem "README" with n = 2 gives "README (2)".
// Beyond kNumberedNames the current time in milliseconds replaces the number.
fs::path candidate(const fs::path& folder, const std::string& stem, const std::string& ext, int n) {
  if (n == 0) return paths::join_path_text(folder, stem + ext);
  if (n <= kNumberedNames) return paths::join_path_text(folder, stem + " (" + std::to_string(n) + ")" + ext);
  return paths::join_path_text(folder, stem + "-" + std::to_string(files::unix_millis_now()) + ext);
}

}  // namespace

std::optional<fs::path> find_output_path(const fs::path& output_dir, const fs::path& input_path,
                                         const std::optional<fs::path>& saved_path) {
  // A saved path is passed on without a look at the disk.
  if (saved_path) return saved_path;
  const std::string stem = paths::file_stem_or(input_path, "");
  // An empty stem would make the search below look for a file named just ".jpg".
  if (stem.empty()) return std::nullopt;
  for (const char* ext : {".jpg", ".png", ".webp", ".jpeg"}) {
    const fs::path p = paths::join_path_text(output_dir, stem + ext);
    if (entry_exists(p)) return p;
  }
  return std::nullopt;
}

Result<fs::path> move_processed_input(const fs::path& input_path, std::string_view file_name) {
  const std::optional<fs::path> parent = paths::parent_of(input_path);
  if (!parent) return fail(std::string("原图路径没有父目录"));
  // Keeps a re-run on an already moved original from nesting a second processed folder inside the
  // first.
  if (paths::file_name_or(*parent, "") == kProcessedFolder) return input_path;
  const fs::path folder = paths::join_path_text(*parent, kProcessedFolder);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("创建已处理目录失败: " + os_error_text(ec));

  const std::string name_stem = paths::stem_of_name(file_name);
  // The new name comes from file_name, not from input_path. A blank stem becomes "image", so "
  // .png" is moved as "image.png".
  const std::string stem = text::is_blank(name_stem) ? std::string("image") : name_stem;
  const std::optional<std::string> extension = paths::extension_of_name(file_name);
  const std::string ext = extension ? "." + *extension : std::string();
  // Runs n from 0 to 1000: the plain name, 999 numbered ones and the timed one. The look at the
  // disk merely saves useless moves; the move itself decides whether a name is free. The timed
  // name skips the look, and its failure ends the search, as does an error other than a taken
  // name.
  for (int n = 0; n <= kNumberedNames + 1; ++n) {
    const fs::path target = candidate(folder, stem, ext, n);
    if (n <= kNumberedNames && entry_exists(target)) continue;
    auto moved = files::move_no_replace(input_path, target);
    if (moved) return target;
    // Another item took the name between the look and the move: the next free one is as good.
    if (moved.error().exists && n <= kNumberedNames) continue;
    return fail("移动原图失败: " + moved.error().text);
  }
  return fail(std::string("移动原图失败: 没有可用的文件名"));  // not reached: the last name ends the loop
}

asio::awaitable<void> complete_batch_item(ItemContext& ctx, const ItemSubject& item, const ItemCompleted& done) {
  Core& core = ctx.core;
  const ItemTemplate& t = ctx.item_template;
  const std::optional<fs::path> output = find_output_path(t.output_dir, item.path, done.saved_output_path);

  // Stays the old path when moving is switched off or fails, so the event below names where the
  // original really lies.
  fs::path original = item.path;
  if (t.move_processed_inputs) {
    Result<fs::path> moved = move_processed_input(item.path, item.file_name);
    if (moved) {
      original = std::move(*moved);
    } else {
      ctx.diagnostics.record_event(
          "warning", "processed_source_move_failed", "failed to move processed source image",
          json::sorted_object({{"batch_run_id", json::from_text(t.run_id)},
                               {"error", json::from_text(moved.error())},
                               {"source_path", json::from_text(paths::path_to_text(item.path))},
                               {"trace_id", json::from_optional_text(t.trace_id)}}));
    }
  }

  BatchItemEvent e = make_item_event(ctx, item, "item_completed", "completed", "已完成", done.retry_count);
  e.original_path = original;
  e.output_path = output;
  // The record callback refers to item and done, so both must outlive the await below.
  const std::string& id = item.item_id;
  // Records only, the item has succeeded either way; written with the completed row, so the page that lists the
  // items on this report sees the item's cost too.
  RecordWrite records = [&id, &done](db::StatementCache& db) {
    (void)db::set_batch_item_billing(db, id, done.cloud_task_id, done.credits_cost);
    (void)db::update_task_status(db, id, "completed", "", "");
  };
  // A report held back from before completion goes first in the same call, ahead of the completed
  // one.
  std::vector<BatchItemEvent> reports;
  if (done.report_before) reports.push_back(*done.report_before);
  reports.push_back(std::move(e));
  co_await record_item_events(core, ctx.diagnostics, std::move(reports), std::move(records));
  // Position counts from zero and the page from one: position 0 of 5 is reported as 1 of 5.
  emit_file_progress(core, ctx.diagnostics, item.position + 1, item.count, item.file_name, "success", done.message);

  plugin_core::broadcast_plugin_event(
      core.plugins, "hook:after_download",
      json::sorted_object({{"message", json::from_text(done.message)}, {"task_id", json::from_text(id)}}));
}

}  // namespace marlix::processor
