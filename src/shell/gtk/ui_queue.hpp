#pragma once
// Work handed to the GTK thread from any thread, run there in the order it was handed over: events and late
// replies keep their order on the way to the page.
#include <deque>
#include <functional>
#include <mutex>

namespace marlix::gtk_shell {

class UiQueue {
 public:
  UiQueue() = default;
  UiQueue(const UiQueue&) = delete;
  UiQueue& operator=(const UiQueue&) = delete;
  ~UiQueue();

  // Any thread. Never runs `fn` inline, also on the GTK thread, so that order is kept.
  void post(std::function<void()> fn);

 private:
  static int drain(void* self);

  std::mutex mutex_;
  std::deque<std::function<void()>> items_;
  unsigned source_ = 0;
};

}  // namespace marlix::gtk_shell
