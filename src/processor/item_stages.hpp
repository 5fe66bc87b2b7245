#pragma once
// The seam between an item's start and its end: the attempts that turn the item into an outcome, and the
// completion of a finished item. Everything around them (permits, start spacing, reports, counters) is the item
// task's; the stages only decide what happens to the one item. Every call may come from many items at once.
//
// `BatchItemStages` are the program's: the retrying, billing, stop-watching attempt loop and the full completion.
// `plain_item_stages` makes one generation per item and reports it. Tests put scripted stages here.
#include <boost/asio/awaitable.hpp>

#include "processor/attempts.hpp"
#include "processor/item_task.hpp"

namespace marlix::processor {

class ItemStages {
 public:
  virtual ~ItemStages() = default;
  // The item's attempts, from its first to its outcome. Failures are outcomes, never exceptions.
  virtual boost::asio::awaitable<ItemOutcome> run_item_attempts(ItemContext& context, const ItemSubject& item) = 0;
  // The report the attempts would make first, before any request: made by the item task together with the start
  // report instead, so that both cost one commit before the first request leaves. Its maker marks the context so
  // that the attempts do not make it again. None by default.
  virtual std::optional<BatchItemEvent> report_with_start(ItemContext& context, const ItemSubject& item);
  // A completed item's last steps, including its "item_completed" report.
  virtual boost::asio::awaitable<void> complete_batch_item(ItemContext& context, const ItemSubject& item,
                                                           const ItemCompleted& done) = 0;
};

// One attempt: a stop asked for before it cancels the item; otherwise one `generate_and_save`, whose failure text
// becomes the item's failure in the user's wording. The completion reports "item_completed" with the saved file.
ItemStages& plain_item_stages();

class BatchItemStages final : public ItemStages {
 public:
  explicit BatchItemStages(AttemptTimings timings = {}) : timings_(timings) {}
  boost::asio::awaitable<ItemOutcome> run_item_attempts(ItemContext& context, const ItemSubject& item) override;
  boost::asio::awaitable<void> complete_batch_item(ItemContext& context, const ItemSubject& item,
                                                   const ItemCompleted& done) override;
  std::optional<BatchItemEvent> report_with_start(ItemContext& context, const ItemSubject& item) override;

 private:
  const AttemptTimings timings_;
};

// With the waits the user sees.
ItemStages& batch_item_stages();

}  // namespace marlix::processor
