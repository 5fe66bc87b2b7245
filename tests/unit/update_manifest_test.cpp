/*
 * Checks the path from a manifest text to an update offer: versions are parsed and compared, the
 * entry for one target is picked, and the result becomes the record handed on. Reading has three
 * outcomes, an error, no offer, or an offer, and the tests keep them apart. The rules for
 * acceptable update addresses are tested separately, with and without loopback allowed.
 */
#include "shell/common/update_manifest.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "json/writer.hpp"

namespace marlix::shell {
namespace {

TEST(SemVer, Order) {
  // Comparing neighbours is enough to pin the whole order. Numeric parts compare as numbers, so
  // beta.2 comes before beta.11; a number sorts before a word, so alpha.1 comes before alpha.beta;
  // a pre-release sorts before its release.
  const char* ascending[] = {"0.0.9",       "0.0.50",        "0.0.51-alpha",   "0.0.51-alpha.1", "0.0.51-alpha.beta",
                             "0.0.51-beta", "0.0.51-beta.2", "0.0.51-beta.11", "0.0.51-rc.1",    "0.0.51",
                             "0.0.52",      "0.1.0",         "1.0.0",          "10.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    const auto a = parse_semver(ascending[i]), b = parse_semver(ascending[i + 1]);
    ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[i + 1];
    EXPECT_LT(compare_semver(*a, *b), 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(compare_semver(*b, *a), 0);
  }
  // A leading v is accepted and build metadata does not count, so these two are equal.
  EXPECT_EQ(compare_semver(*parse_semver("v0.0.51"), *parse_semver("0.0.51+build.7")), 0);
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "a.b.c", "1..3"}) {
    EXPECT_FALSE(parse_semver(bad)) << bad;
  }
}

constexpr const char* kManifest = R"({"version":"0.0.52","notes":"修复若干问题","pub_date":"2026-12-01T00:00:00Z",
  "platforms":{"windows-x86_64":{"url":"https://dl.example/w.msi","signature":"c2ln"},
               "linux-x86_64":{"url":"https://dl.example/marlix","signature":"bGludXg="}}})";

TEST(UpdateManifest, OffersOnlyANewerVersionForThisTarget) {
  auto offer = read_update_manifest(kManifest, "0.0.51", "linux-x86_64");
  ASSERT_TRUE(offer) << offer.error();
  // The outer result says the manifest was readable, the inner optional says there is something to
  // offer; both must be checked before the double dereference below.
  ASSERT_TRUE(offer->has_value());
  EXPECT_EQ((*offer)->url, "https://dl.example/marlix");
  EXPECT_EQ((*offer)->signature, "bGludXg=");
  const json::Value record = update_record(**offer, "0.0.51", 7);
  std::vector<std::string> keys;
  for (const auto& [k, v] : record.items()) keys.push_back(k);
  // Comparing vectors fixes the order of the keys as well as their names.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"available", "currentVersion", "version", "date", "body", "rawJson", "rid"}));
  EXPECT_EQ(record["available"], true);
  EXPECT_EQ(record["currentVersion"], "0.0.51");
  EXPECT_EQ(record["version"], "0.0.52");
  EXPECT_EQ(record["date"], "2026-12-01T00:00:00Z");
  EXPECT_EQ(record["body"], "修复若干问题");
  EXPECT_EQ(record["rawJson"]["platforms"]["linux-x86_64"]["url"], "https://dl.example/marlix");
  EXPECT_EQ(record["rid"], 7);

  for (const char* current : {"0.0.52", "0.0.53", "1.0.0"}) {
    auto none = read_update_manifest(kManifest, current, "linux-x86_64");
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(none->has_value()) << current;
  }
  // Not newer: no offer, even where the target is missing.
  EXPECT_FALSE(read_update_manifest(R"({"version":"0.0.51","platforms":{}})", "0.0.51", "linux-x86_64")->has_value());
}

// The rows with 0.0.60 are newer than the current 0.0.51, so reading goes on to the platforms
// instead of ending early with no offer.
TEST(UpdateManifest, Failures) {
  struct Case {
    const char* text;
    const char* error_start;
  } cases[] = {
      {"", "更新清单格式无效: "},
      {"[]", "更新清单格式无效: 不是 JSON 对象"},
      {R"({"platforms":{}})", "更新清单格式无效: 缺少 version"},
      {R"({"version":"latest","platforms":{}})", "更新清单格式无效: 版本号 latest 无效"},
      {R"({"version":"0.0.60"})", "更新清单格式无效: 缺少 platforms"},
      {R"({"version":"0.0.60","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})",
       "更新清单中没有本平台 (linux-x86_64) 的安装包"},
      {R"({"version":"0.0.60","platforms":{"linux-x86_64":{"url":"https://x"}}})",
       "更新清单格式无效: linux-x86_64 缺少 url 或 signature"},
  };
  for (const auto& c : cases) {
    auto r = read_update_manifest(c.text, "0.0.51", "linux-x86_64");
    ASSERT_FALSE(r) << c.text;
    // Only the start is compared, because the first row's message goes on with further detail.
    EXPECT_EQ(r.error().rfind(c.error_start, 0), 0u) << r.error();
  }
}

TEST(UpdateManifest, Addresses) {
  EXPECT_TRUE(check_update_url("https://dl.example/latest.json", false));
  EXPECT_FALSE(check_update_url("http://127.0.0.1:8080/latest.json", false));
  EXPECT_TRUE(check_update_url("http://127.0.0.1:8080/latest.json", true));
  // The last address merely begins with the loopback digits; its host is a different name, so the
  // whole host has to be compared.
  for (const char* bad : {"http://example.com/latest.json", "file:///tmp/latest.json", "ftp://x/", "https://",
                          "http://127.0.0.1.evil.com/x"}) {
    EXPECT_FALSE(check_update_url(bad, true)) << bad;
  }
}

}  // namespace
}  // namespace marlix::shell
