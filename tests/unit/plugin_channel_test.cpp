// The hook channel's rules, and the message and Origin rules of the plugin server.
#include <gtest/gtest.h>

#include <atomic>

#include "json/builders.hpp"
#include "plugin_core/hook_channel.hpp"
#include "plugin_core/hooks.hpp"
#include "plugin_core/origin.hpp"

namespace marlix::plugin_core {
namespace {

// Takes what is waiting without blocking. A received entry holds either a message or a count of
// lost ones; the counts are summed into lost when the caller passes it and skipped otherwise.
std::vector<std::string> drain(HookSubscription& s, std::uint64_t* lost = nullptr) {
  std::vector<std::string> out;
  while (auto r = s.try_receive()) {
    if (r->message) {
      out.push_back(*r->message);
    } else if (lost) {
      *lost += r->lost;
    }
  }
  return out;
}

TEST(HookChannel, SubscribersGetWhatIsSentWhileTheyListenInOrder) {
  HookChannel channel;
  channel.send("before anyone");  // dropped, never kept for later subscribers
  std::atomic<int> rings{0};
  auto a = channel.subscribe([&] { ++rings; });
  channel.send("one");
  auto b = channel.subscribe([&] { ++rings; });
  channel.send("two");
  channel.send("three");
  EXPECT_EQ(drain(a), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(drain(b), (std::vector<std::string>{"two", "three"}));
  // "one" rings a alone, while "two" and "three" ring both a and b, which makes five. The message
  // sent before anyone subscribed rings nobody.
  EXPECT_EQ(rings.load(), 1 + 2 + 2);
  EXPECT_EQ(channel.subscriber_count(), 2u);
  { auto gone = std::move(b); }
  // Moving b hands its place in the channel to gone, and the end of gone's scope gives it up, so
  // the count falls by one.
  EXPECT_EQ(channel.subscriber_count(), 1u);
}

// The fast subscriber is drained after each send and misses nothing, so one that never reads holds
// up neither the sender nor the others.
TEST(HookChannel, ALaggingSubscriberLosesTheOldestAndGoesOn) {
  HookChannel channel;
  auto slow = channel.subscribe([] {});
  auto fast = channel.subscribe([] {});
  std::vector<std::string> fast_got;
  for (int i = 0; i < 300; ++i) {
    channel.send(std::to_string(i));
    for (auto& m : drain(fast)) fast_got.push_back(m);
  }
  EXPECT_EQ(fast_got.size(), 300u);
  std::uint64_t lost = 0;
  const auto slow_got = drain(slow, &lost);
  EXPECT_EQ(lost, 300u - kHookChannelCapacity);
  ASSERT_EQ(slow_got.size(), kHookChannelCapacity);
  // Messages are their own indexes, so the first one kept equals the number lost.
  // kHookChannelCapacity has to stay below 300 for any loss to happen here.
  EXPECT_EQ(slow_got.front(), std::to_string(300 - kHookChannelCapacity));
  EXPECT_EQ(slow_got.back(), "299");
  channel.send("next");
  EXPECT_EQ(drain(slow), std::vector<std::string>{"next"});
}

// Keys come out sorted whatever order they were given in: "message" before "task_id", and "data"
// before "event".
TEST(HookMessage, DataFirstCompactAndUnescapedUtf8) {
  EXPECT_EQ(plugin_hook_message("hook:after_download",
                                json::sorted_object({{"task_id", "t-1"}, {"message", "处理完成 \"ok\""}})),
            R"({"data":{"message":"处理完成 \"ok\"","task_id":"t-1"},"event":"hook:after_download"})");
  EXPECT_EQ(plugin_hook_message("x", json::Value()), R"({"data":null,"event":"x"})");
}

// The whole 127.x.x.x range passes, under other schemes than http too.
TEST(PluginOrigin, OnlyLoopbackOriginsPass) {
  for (const char* origin : {"http://localhost", "http://localhost:5173", "https://LOCALHOST", "http://127.0.0.1:8080",
                             "http://127.1.2.3", "http://[::1]:3000", "app://localhost"}) {
    EXPECT_TRUE(is_loopback_origin(origin)) << origin;
  }
  // The host must match as a whole: a loopback name or address as a mere prefix of a longer host
  // is refused, as are a path, user part or non-numeric port.
  for (const char* origin :
       {"", "null", "https://example.com", "http://localhost.example.com", "http://127.0.0.1.example.com",
        "http://127.0.0.256", "http://128.0.0.1", "http://localhost:80/path", "http://localhost:x", "file://",
        "localhost", "http://[::2]", "http://user@localhost", "http://10.0.0.1"}) {
    EXPECT_FALSE(is_loopback_origin(origin)) << origin;
  }
}

}  // namespace
}  // namespace marlix::plugin_core
