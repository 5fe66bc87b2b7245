/*
 * Builds the list of inputs for a run from one of three sources: given items, given paths or a
 * folder scan. collect_input_images picks the source, and paths are wrapped as bare items so that
 * both explicit forms share collect_explicit_inputs. That function skips unusable entries with a
 * warning and sorts and dedups when no item carries an identity. An empty result is an error
 * whichever source was used.
 */
#include "processor/inputs.hpp"

#include <algorithm>

#include "json/builders.hpp"
#include "support/files.hpp"
#include "support/page_paths.hpp"
#include "support/paths.hpp"
#include "support/sorting.hpp"
#include "support/text.hpp"

namespace marlix::processor {

namespace fs = std::filesystem;

// Name and extension are tested first, so the disk is asked about likely images alone. "photo.JPG"
// passes the name test, but a folder of that name fails the last one.
bool is_supported_image_file(const fs::path& path) {
  const auto name = paths::file_name(path);
  if (!name) return false;
  const auto ext = paths::extension_of_name(*name);
  if (!ext) return false;
  const std::string lower = text::ascii_lower(*ext);
  if (lower != "jpg" && lower != "jpeg" && lower != "png" && lower != "webp") return false;
  return files::is_regular_file(path);
}

bool is_web_address(std::string_view text) {
  return text.starts_with("http://") || text.starts_with("https://");
}

namespace {

std::vector<BatchInput> scan_folder(const fs::path& folder) {
  std::vector<fs::path> found;
  // A folder that cannot be listed has no images; the caller reports that.
  if (auto entries = files::list_dir(folder)) {
    for (const auto& entry : *entries) {
      // Rebuilt from the given folder and the bare name, so the path keeps the spelling of the
      // folder in the configuration.
      fs::path p = folder / entry.path().filename();
      if (is_supported_image_file(p)) found.push_back(std::move(p));
    }
  }
  // Directory listings come in no fixed order; sorting gives repeated runs the same sequence.
  sorting::sort_input_paths(found);
  std::vector<BatchInput> inputs;
  inputs.reserve(found.size());
  for (auto& p : found) {
    BatchInput in;
    in.path = std::move(p);
    inputs.push_back(std::move(in));
  }
  return inputs;
}

// A negative number from the page becomes absent instead of wrapping to a huge unsigned value: -1
// gives nothing, 0 stays 0.
std::optional<std::uint64_t> non_negative(const std::optional<std::int64_t>& v) {
  if (!v || *v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*v);
}

void record_collected(DiagnosticsSink& diagnostics, std::size_t count) {
  diagnostics.record_event("info", "input_images_collected", "supported images collected",
                           json::sorted_object({{"image_count", json::Value(count)}}));
}

}  // namespace

// The address is part of the identity: the same path with two different addresses makes two
// inputs, while two absent addresses are equal.
bool same_explicit_input(const BatchInput& a, const BatchInput& b) {
  return paths::compare_paths(a.path, b.path) == 0 && a.input_image_url == b.input_image_url;
}

void dedup_explicit_inputs(std::vector<BatchInput>& inputs) {
  // std::unique compares neighbours, so a, a, b, a would shrink to a, b, a without the sort
  // beforehand.
  inputs.erase(std::unique(inputs.begin(), inputs.end(), same_explicit_input), inputs.end());
}

Result<std::vector<BatchInput>> collect_explicit_inputs(DiagnosticsSink& diagnostics,
                                                        const std::vector<ProcessInputItem>& items,
                                                        const ProcessConfig& config) {
  std::vector<BatchInput> inputs;
  bool keeps_given_order = false;
  for (const auto& item : items) {
    // One item with an id or index fixes the order of the whole list and keeps its duplicates. The
    // flag is set before the checks below, so an item that is then skipped, or whose id is blank,
    // counts too.
    if (item.item_id || item.item_index) keeps_given_order = true;
    const fs::path path(item.path);
    const bool addressed = item.input_image_url && is_web_address(*item.input_image_url);
    // A NUL would cut the path short and name another file, also as the name its output takes. An input that is
    // moved once processed is written to, and a relative one would move within the host's working folder.
    const bool names_a_file = config.move_processed_inputs ? page_paths::for_writing(item.path).has_value()
                                                           : page_paths::for_reading(item.path).has_value();
    // A web address excuses an input from being an image on disk, but its path must still pass the
    // path check.
    if (!names_a_file || (!addressed && !is_supported_image_file(path))) {
      diagnostics.record_event(
          "warning", "explicit_input_image_skipped", "explicit input image skipped",
          json::sorted_object({{"has_input_image_url", json::Value(item.input_image_url.has_value())},
                               {"input_dir", json::from_text(config.input_dir)},
                               {"path", json::from_text(item.path)}}));
      continue;
    }
    BatchInput in;
    in.index = non_negative(item.item_index);
    in.total = non_negative(item.total_count);
    in.path = path;
    in.input_image_url = item.input_image_url;
    // A blank id is dropped here, which keeps the rule that a stored item_id is not blank.
    if (item.item_id && !text::is_blank(*item.item_id)) in.item_id = item.item_id;
    in.retry_count = item.retry_count.value_or(0);
    inputs.push_back(std::move(in));
  }
  if (!keeps_given_order) {
    sorting::sort_explicit_inputs(inputs);
    dedup_explicit_inputs(inputs);
  }
  // Reached with an empty list from the caller as well as when the checks skipped every item.
  if (inputs.empty()) return fail(std::string(kNoChosenImages));
  record_collected(diagnostics, inputs.size());
  return inputs;
}

Result<std::vector<BatchInput>> collect_input_images(DiagnosticsSink& diagnostics, const ProcessConfig& config) {
  // A present list wins even when it is empty: it ends in the error for chosen images and does not
  // fall back to the folder.
  if (config.input_items) return collect_explicit_inputs(diagnostics, *config.input_items, config);
  if (config.input_paths) {
    std::vector<ProcessInputItem> items;
    items.reserve(config.input_paths->size());
    // Bare paths carry no id or index, so they are sorted and deduplicated: "b.png" given twice
    // becomes one input.
    for (const auto& p : *config.input_paths) items.push_back(ProcessInputItem{p, {}, {}, {}, {}, {}});
    return collect_explicit_inputs(diagnostics, items, config);
  }
  // A relative folder with moving switched on is not scanned at all and ends in the same error as
  // a folder without images. With moving off, a relative folder is scanned as usual.
  const bool moved_within_working_folder = config.move_processed_inputs && !fs::path(config.input_dir).is_absolute();
  auto inputs = moved_within_working_folder ? std::vector<BatchInput>() : scan_folder(fs::path(config.input_dir));
  if (inputs.empty()) {
    diagnostics.record_event("warning", "input_images_empty", "no supported images found",
                             json::sorted_object({{"input_dir", json::from_text(config.input_dir)}}));
    return fail(std::string(kNoFolderImages));
  }
  record_collected(diagnostics, inputs.size());
  return inputs;
}

}  // namespace marlix::processor
