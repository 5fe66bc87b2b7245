#pragma once
// The hook channel: one broadcast ring of the 128 most recent messages. A send never waits for anyone; each
// subscription reads from its own position, sees only messages sent after it was made, and a subscription that
// falls more than 128 behind loses the overwritten messages (its next read reports how many).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace marlix::plugin_core {

inline constexpr std::size_t kHookChannelCapacity = 128;

namespace detail {
struct HookRing;
struct Subscriber;
}  // namespace detail

struct HookReceive {
  std::shared_ptr<const std::string> message;  // null when this read reports lost messages instead
  std::uint64_t lost = 0;
};

class HookSubscription {
 public:
  HookSubscription(std::shared_ptr<detail::HookRing> ring, std::shared_ptr<detail::Subscriber> self);
  ~HookSubscription();
  HookSubscription(HookSubscription&&) noexcept;
  HookSubscription& operator=(HookSubscription&&) = delete;
  HookSubscription(const HookSubscription&) = delete;

  // The next message, a report of lost ones (after which reading goes on with the oldest message still held), or
  // nothing when this subscription has read everything sent so far.
  std::optional<HookReceive> try_receive();

 private:
  std::shared_ptr<detail::HookRing> ring_;
  std::shared_ptr<detail::Subscriber> self_;
};

// A handle; copies share one channel, which lives as long as any copy or subscription does.
class HookChannel {
 public:
  HookChannel();

  void send(std::string text) const;
  // `on_message` is called after each send, from the sending thread and without any lock held; it must not wait.
  HookSubscription subscribe(std::function<void()> on_message) const;
  std::size_t subscriber_count() const;

 private:
  std::shared_ptr<detail::HookRing> ring_;
};

}  // namespace marlix::plugin_core
