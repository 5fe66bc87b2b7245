/*
 * Implements a broadcast ring: a send fills one slot, and each subscriber reads on from its own
 * position. Sequence numbers only grow, and a number modulo the capacity gives its slot. One mutex
 * guards the slots, the read positions and the subscriber list, while wake-up callbacks run after
 * it is released.
 */
#include "plugin_core/hook_channel.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <vector>

namespace marlix::plugin_core {

namespace detail {

struct Subscriber {
  std::function<void()> on_message;
  std::uint64_t next = 0;  // sequence number of the next message to read; under the ring's lock
};

struct HookRing {
  std::mutex mutex;
  std::array<std::shared_ptr<const std::string>, kHookChannelCapacity> slots;
  std::uint64_t sent = 0;  // sequence number of the next message sent
  std::vector<std::shared_ptr<Subscriber>> subscribers;

  // With 130 sent, messages 2 to 129 are held and this gives 2; up to 128 sent it gives 0. Call it
  // with the lock held.
  std::uint64_t oldest_held() const { return sent > kHookChannelCapacity ? sent - kHookChannelCapacity : 0; }
};

}  // namespace detail

HookSubscription::HookSubscription(std::shared_ptr<detail::HookRing> ring, std::shared_ptr<detail::Subscriber> self)
    : ring_(std::move(ring)), self_(std::move(self)) {}

HookSubscription::HookSubscription(HookSubscription&& other) noexcept
    : ring_(std::move(other.ring_)), self_(std::move(other.self_)) {}

HookSubscription::~HookSubscription() {
  // A moved-from subscription has no ring and nothing to remove.
  if (!ring_) return;
  // A send that copied the list before this removal may still call on_message afterwards, so the
  // callback must own what it uses.
  std::lock_guard lock(ring_->mutex);
  auto& subs = ring_->subscribers;
  subs.erase(std::remove(subs.begin(), subs.end(), self_), subs.end());
}

std::optional<HookReceive> HookSubscription::try_receive() {
  std::lock_guard lock(ring_->mutex);
  const std::uint64_t oldest = ring_->oldest_held();
  // With next 5 and 140 sent, the oldest held is 12: the read reports 7 lost and moves to 12.
  if (self_->next < oldest) {
    HookReceive report{nullptr, oldest - self_->next};
    self_->next = oldest;
    return report;
  }
  if (self_->next == ring_->sent) return std::nullopt;
  HookReceive r{ring_->slots[self_->next % kHookChannelCapacity], 0};
  ++self_->next;
  return r;
}

HookChannel::HookChannel() : ring_(std::make_shared<detail::HookRing>()) {}

void HookChannel::send(std::string text) const {
  auto message = std::make_shared<const std::string>(std::move(text));
  std::vector<std::shared_ptr<detail::Subscriber>> to_wake;
  {
    std::lock_guard lock(ring_->mutex);
    // With nobody subscribed the message is dropped: later subscribers start after it anyway.
    if (ring_->subscribers.empty()) return;
    ring_->slots[ring_->sent % kHookChannelCapacity] = std::move(message);
    ++ring_->sent;
    // The copy lets callbacks run unlocked, so one may call try_receive without deadlock, and it
    // keeps each subscriber alive until it has been called.
    to_wake = ring_->subscribers;
  }
  for (const auto& s : to_wake) s->on_message();
}

HookSubscription HookChannel::subscribe(std::function<void()> on_message) const {
  auto self = std::make_shared<detail::Subscriber>();
  self->on_message = std::move(on_message);
  std::lock_guard lock(ring_->mutex);
  // Position and registration are set under one lock, so no send can fall between them and be
  // missed.
  self->next = ring_->sent;
  ring_->subscribers.push_back(self);
  return HookSubscription(ring_, self);
}

std::size_t HookChannel::subscriber_count() const {
  std::lock_guard lock(ring_->mutex);
  return ring_->subscribers.size();
}

}  // namespace marlix::plugin_core
