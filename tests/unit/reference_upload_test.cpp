// The reference-upload step every run shares: when a remembered upload stands in for a new one, what the new list
// records, the run's own words on a failure, and a forced stop that ends an upload.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "await.hpp"
#include "generation_run/reference_upload.hpp"
#include "recording_diagnostics.hpp"
#include "test_core.hpp"
#include "upload/image_hosts.hpp"

namespace marlix {
namespace {

namespace asio = boost::asio;
namespace gr = generation_run;
using testing::run_awaitable;

// The first text is for a reference that cannot be read, the second for an upload that fails, the
// third for a forced stop. Their different beginnings let a test tell from the error alone which
// stage gave up.
constexpr gr::ReferenceTexts kTexts{
    [](std::string_view ref, std::string_view cause) { return "read " + std::string(ref) + ": " + std::string(cause); },
    [](std::string_view ref, std::string_view cause) { return "sent " + std::string(ref) + ": " + std::string(cause); },
    "stopped",
};

upload::PreparedUpload prepared_of(std::optional<upload::PixelSize> size) {
  upload::PreparedUpload p;
  p.bytes = "bytes";
  p.file_name = "a.png";
  p.mime_type = "image/png";
  p.dimensions = size;
  return p;
}

struct StepFixture : ::testing::Test {
  testing::TestCore tc;
  testing::RecordingDiagnostics diagnostics;
  int sent = 0;

  // The returned step keeps pointing at this fixture and at the cache, so both must outlive it. A
  // null cache means that nothing is remembered. Tests may replace the channel or the stops
  // afterwards; a replaced channel no longer moves the sent counter.
  gr::ReferenceUploadStep step(gr::RememberedUploads* cache) {
    return gr::ReferenceUploadStep{
        tc.runtime,
        diagnostics,
        [this](upload::PreparedUpload p) -> asio::awaitable<Result<std::string>> {
          // An asio coroutine does not run its body until it is awaited, so this counts uploads
          // that really ran and not just ones that were set up.
          ++sent;
          co_return "https://new/" + p.file_name;
        },
        kTexts,
        std::nullopt,
        cache,
        {},
    };
  }
};

using ReferenceUploadStep = StepFixture;

// Reuse needs an accepted version, an address that is not blank, and sizes that agree; having no
// size on both sides counts as agreement.
TEST_F(ReferenceUploadStep, ARememberedUploadStandsInOnlyAtItsSize) {
  using MaybeSize = std::optional<upload::PixelSize>;
  const MaybeSize small = upload::PixelSize{1024, 768};
  const MaybeSize large = upload::PixelSize{2048, 1536};
  struct Case {
    const char* name;
    std::optional<std::int64_t> width, height;
    std::int64_t version;
    const char* url;
    MaybeSize prepared;
    bool reused;
  };
  // Each refused row spoils one condition of the first row. In the zero-side row the stored 0 x
  // 768 counts as no size at all, so it cannot match a prepared 1024 x 768 and the file is sent
  // again.
  const Case cases[] = {
      {"same size", 1024, 768, 2, "https://old/a", small, true},
      {"size changed", 1024, 768, 2, "https://old/a", large, false},
      {"older version", 1024, 768, 1, "https://old/a", small, false},
      {"no size on either side", std::nullopt, std::nullopt, 2, "https://old/a", std::nullopt, true},
      {"no stored size for a decoded file", std::nullopt, std::nullopt, 2, "https://old/a", small, false},
      {"a zero side is no size", 0, 768, 2, "https://old/a", small, false},
      {"blank address", 1024, 768, 2, "  ", small, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture lives for the whole test, so without this reset the counter would carry over
    // from earlier cases.
    sent = 0;
    upload::ReferenceUploadCache stored{"C:/in/a.png", c.url, c.width, c.height, c.version};
    // A fresh cache for each case keeps the written list down to the one record checked below.
    gr::RememberedUploads cache({stored});
    auto s = step(&cache);
    auto address = run_awaitable(tc.runtime, gr::send_reference(s, "C:/in/a.png", prepared_of(c.prepared)));
    ASSERT_TRUE(address.has_value()) << address.error();
    EXPECT_EQ(*address, c.reused ? c.url : "https://new/a.png");
    EXPECT_EQ(sent, c.reused ? 0 : 1);
    // The new list names the address used, at the size just prepared, with the current version.
    ASSERT_EQ(cache.written().size(), 1u);
    // This holds for a reused address too: a remembered upload is written again, so it is not lost
    // from the new list.
    EXPECT_EQ(cache.written()[0].url, *address);
    EXPECT_EQ(cache.written()[0].version, upload::kUploadCacheVersion);
    // The width comes from the prepared file and not from the old record: in the changed-size case
    // it is 2048, although 1024 was stored.
    EXPECT_EQ(cache.written()[0].width, c.prepared ? std::optional<std::int64_t>(c.prepared->width) : std::nullopt);
  }
}

TEST_F(ReferenceUploadStep, LooksUpTheLaterRecordOfASourceAndWritesInSendingOrder) {
  const upload::PixelSize size{10, 20};
  // Both records fit the size and the version, so only their order can decide which address is
  // used.
  gr::RememberedUploads cache({{"r", "https://first", 10, 20, 2}, {"r", "https://second", 10, 20, 2}});
  auto s = step(&cache);
  EXPECT_EQ(*run_awaitable(tc.runtime, gr::send_reference(s, "r", prepared_of(size))), "https://second");
  EXPECT_EQ(*run_awaitable(tc.runtime, gr::send_reference(s, "other", prepared_of(size))), "https://new/a.png");
  ASSERT_EQ(cache.written().size(), 2u);
  EXPECT_EQ(cache.written()[0].source, "r");
  EXPECT_EQ(cache.written()[1].source, "other");

  // Without a cache every reference goes out and nothing is remembered.
  auto plain = step(nullptr);
  // Sending "other" above already counted one upload.
  sent = 0;
  EXPECT_EQ(*run_awaitable(tc.runtime, gr::send_reference(plain, "r", prepared_of(size))), "https://new/a.png");
  EXPECT_EQ(sent, 1);
}

TEST_F(ReferenceUploadStep, FailuresAreInTheRunsWordsAndLeaveNoRecord) {
  gr::RememberedUploads cache({});
  auto s = step(&cache);
  // The cache is empty, so the reference must go through this channel. Its bare cause comes back
  // wrapped in the run's own text.
  s.channel = [](upload::PreparedUpload) -> asio::awaitable<Result<std::string>> { co_return fail("host down"); };
  auto refused = run_awaitable(tc.runtime, gr::send_reference(s, "r.png", prepared_of(std::nullopt)));
  EXPECT_EQ(refused.error(), "sent r.png: host down");

  const std::filesystem::path missing = tc.dir.path() / "missing.png";
  // The error names the reference by its label "m", not by the path that was tried.
  auto unread = run_awaitable(tc.runtime, gr::send_local_reference(s, "m", missing, "reference.png"));
  EXPECT_EQ(unread.error(), "read m: No such file or directory (os error 2)");
  // A folder exists but cannot be read as a file, so it fails at the reading stage, before the
  // channel is asked.
  auto folder = run_awaitable(tc.runtime, gr::send_local_reference(s, "d", tc.dir.path(), "reference.png"));
  EXPECT_EQ(folder.error(), "read d: Is a directory (os error 21)");
  // One cache serves all three failures, so this single check covers each of them.
  EXPECT_TRUE(cache.written().empty());
}

TEST_F(ReferenceUploadStep, AForcedStopEndsAnUploadInFlight) {
  gr::RememberedUploads cache({});
  auto s = step(&cache);
  // The count is taken before the upload begins, so the request made inside the channel comes
  // after this mark.
  s.stops = ForcedStops::since(tc.core.run_control, tc.core.run_control.force_stop_count());
  // The upload asks for the stop itself and then waits far longer than any test runs: only the stop ends it.
  s.channel = [this](upload::PreparedUpload) -> asio::awaitable<Result<std::string>> {
    tc.core.run_control.request_force_stop();
    asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(24));
    co_await never.async_wait(asio::use_awaitable);
    co_return "https://late";
  };
  auto stopped = run_awaitable(tc.runtime, gr::send_reference(s, "r.png", prepared_of(std::nullopt)));
  // The stop text stands alone, without the "sent r.png: " that an upload failure would carry.
  EXPECT_EQ(stopped.error(), "stopped");
  EXPECT_TRUE(cache.written().empty());
}

}  // namespace
}  // namespace marlix
