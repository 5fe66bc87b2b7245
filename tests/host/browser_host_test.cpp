// The browser host as a test or a developer starts it: its own process, HTTP on 127.0.0.1, the token.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>

#include "browser_host.hpp"

namespace marlix::testing {
namespace {

namespace fs = std::filesystem;

TEST(BrowserHost, AnswersCommandsThroughHttp) {
  BrowserHost host;
  const fs::path images = host.home() / "in";
  for (const char* name : {"photo.JPG", "b.Png", "c.webp", "d.gif", ".png", "e.jpeg.bak", "x.png/inner.png"}) {
    write_text_file(images / name, "x");
  }

  auto not_found = host.call("get_Config", R"({"key":"a"})");
  EXPECT_FALSE(not_found.ok);
  EXPECT_EQ(not_found.error, "Command get_Config not found");

  auto missing = host.call("count_images", "{}");
  EXPECT_EQ(missing.error,
            "invalid args `dir` for command `count_images`: command count_images missing required key dir");

  auto counted = host.call("count_images", R"({"dir":")" + images.string() + R"("})");
  ASSERT_TRUE(counted.ok) << counted.error;
  EXPECT_EQ(counted.value_json, "3");

  auto cost = host.call("get_in_flight_cost");
  EXPECT_EQ(cost.value_json, "0.0");
}

TEST(BrowserHost, RefusesCallsWithoutTheToken) {
  BrowserHost host;
  const auto no_token = host.post("ipc/stop_processing", "{}", false);
  EXPECT_EQ(no_token.status, 401);
  const auto wrong = http_request("POST", host.base_url() + "ipc/stop_processing",
                                  {"Authorization: Bearer " + host.token() + "x"}, "{}");
  EXPECT_EQ(wrong.status, 401);
  // Nothing ran: the stop flag is still down, which a later force stop would show; here the reply of a real call
  // is enough to see the host still serves.
  EXPECT_TRUE(host.call("stop_processing").ok);
  const auto bad_json = host.post("ipc/count_images", "{\"dir\":");
  EXPECT_EQ(bad_json.status, 400);
}

TEST(BrowserHost, EndsWithStatusZeroOnTerm) {
  BrowserHost host;
  const auto status = host.process().stop(SIGTERM);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

TEST(BrowserHost, RemovesTheLegacyLogsFolderAtStart) {
  TempDir home;
  const fs::path logs = home.path() / "data" / MARLIX_APP_IDENTIFIER / "logs";
  write_text_file(logs / "2023/old.log", "x");
  BrowserHost host({{"XDG_DATA_HOME", (home.path() / "data").string()}});
  EXPECT_FALSE(fs::exists(logs));
}

}  // namespace
}  // namespace marlix::testing
