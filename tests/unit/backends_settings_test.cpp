// The direct route's settings: the core-only file, the environment over it, and files that are not settings.
#include <gtest/gtest.h>

#include <map>

#include "backends/settings.hpp"
#include "temp_dir.hpp"

namespace marlix::backends {
namespace {

// The returned lookup owns the map, which is moved into the closure, so it stays usable after this
// function returns. A name that is not in the map gives nullopt, while a name set to "" gives an
// empty string; the loader has to tell these two apart.
EnvironmentLookup environment(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    const auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

TEST(DirectRouteSettings, FileThenEnvironment) {
  testing::TempDir dir;
  // xais_service_key is in both sources, so "xs-env" must replace "xs-file". The submit origin and
  // the image host key are only in the file and must come through, and the unknown key must not
  // cause the file to be rejected.
  testing::write_text_file(dir / "direct-route.json",
                           R"({"xais_submit_origin":"https://submit.example","xais_service_key":"xs-file",)"
                           R"("image_host_api_key":"0123","unknown":"ignored"})");
  const auto s =
      load_direct_route_settings(dir.path(), environment({{"MARLIX_XAIS_SERVICE_KEY", "xs-env"},
                                                          {"MARLIX_FILE_HOST_ORIGIN", "https://files.example"},
                                                          {"MARLIX_AI521_API_KEY", ""}}));  // empty: no override
  EXPECT_EQ(s.xais_submit_origin, "https://submit.example");
  EXPECT_EQ(s.xais_service_key, "xs-env");
  EXPECT_EQ(s.image_hosts.image_host_api_key, "0123");
  EXPECT_EQ(s.image_hosts.file_host_origin, "https://files.example");
  EXPECT_EQ(s.ai521_api_key, "");
  EXPECT_EQ(s.dbgoc_api_origin, "");

  // Without a data folder or a file only the environment counts.
  EXPECT_EQ(load_direct_route_settings(std::nullopt, environment({{"MARLIX_DBGOC_API_ORIGIN", "https://d"}}))
                .dbgoc_api_origin,
            "https://d");
  testing::TempDir empty;
  EXPECT_EQ(load_direct_route_settings(empty.path(), environment({})).xais_wait_origin, "");
}

TEST(DirectRouteSettings, AFileThatIsNotSettingsIsIgnoredWhole) {
  // The first text is a valid object whose number stands where a string belongs; its well-formed
  // neighbour xais_wait_origin must be dropped with it. The last is a complete object followed by
  // extra text, so reading must not stop at the closing brace.
  for (const char* text : {R"({"xais_service_key":5,"xais_wait_origin":"https://w"})", "not json", "[]",
                           R"({"xais_wait_origin":"https://w"} trailing)"}) {
    testing::TempDir dir;
    testing::write_text_file(dir / "direct-route.json", text);
    const auto s = load_direct_route_settings(dir.path(), environment({{"MARLIX_TOAPIS_ORIGIN", "https://t"}}));
    EXPECT_EQ(s.xais_wait_origin, "") << text;
    // Rejecting the file must not end the loading: the environment is still applied over the
    // defaults.
    EXPECT_EQ(s.image_hosts.toapis_origin, "https://t") << text;
  }
}

TEST(DirectRouteSettings, TheShippedWaitsAreTheServicesOwn) {
  // Default construction gives the waits used when nothing overrides them. Tests that need short
  // waits set the fields on their own settings, so these defaults can be pinned here.
  const DirectRouteTimings t;
  EXPECT_EQ(t.xais_wait_deadline, std::chrono::seconds(600));
  EXPECT_EQ(t.xais_failure_pause, std::chrono::seconds(3));
  EXPECT_EQ(t.xais_end_pause, std::chrono::seconds(2));
  EXPECT_EQ(t.poll_pause, std::chrono::seconds(5));
  EXPECT_EQ(t.poll_deadline, std::chrono::seconds(600));
}

}  // namespace
}  // namespace marlix::backends
