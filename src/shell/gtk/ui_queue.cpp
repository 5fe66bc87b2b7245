/*
 * Callers append under the mutex, and one idle source at a time empties the whole list on the main
 * loop; source_ is non-zero exactly while a drain is pending.
 */
#include "shell/gtk/ui_queue.hpp"

#include <glib.h>

namespace marlix::gtk_shell {

UiQueue::~UiQueue() {
  std::lock_guard lock(mutex_);
  if (source_ != 0) g_source_remove(source_);
}

void UiQueue::post(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  items_.push_back(std::move(fn));
  if (source_ == 0) source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &UiQueue::drain, this, nullptr);
}

int UiQueue::drain(void* self) {
  auto* q = static_cast<UiQueue*>(self);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(q->mutex_);
    batch.swap(q->items_);
    q->source_ = 0;
  }
  // Run without the lock, so fn may itself call post; that work waits for the next drain.
  for (auto& fn : batch) fn();
  return G_SOURCE_REMOVE;
}

}  // namespace marlix::gtk_shell
