#pragma once
// Settings of the direct route: the outside services' addresses and keys, read by the core only (environment over
// a settings file in the application data folder), and the waits of the clients.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "upload/image_host_settings.hpp"

namespace marlix {
class AtomicSaver;
namespace runtime {
class Runtime;
}
}  // namespace marlix

namespace marlix::backends {

struct DirectRouteSettings {
  upload::ImageHostSettings image_hosts;
  std::string xais_submit_origin;
  std::string xais_wait_origin;
  std::string xais_service_key;
  std::string ai521_api_origin;
  std::string ai521_api_key;
  std::string dbgoc_api_origin;
  std::string dbgoc_api_key;
};

// The clients' own waits. The defaults are the product's; only tests shorten them.
struct DirectRouteTimings {
  std::chrono::milliseconds xais_wait_deadline{600'000};
  std::chrono::milliseconds xais_failure_pause{3'000};  // after a failed connection or a broken stream
  std::chrono::milliseconds xais_end_pause{2'000};      // after a stream that ended without the key
  std::chrono::milliseconds poll_pause{5'000};          // before each poll of ai521 and dbgoc
  std::chrono::milliseconds poll_deadline{600'000};
  // Billing and refund on the maker's server before and after a direct-route generation: a stalled server must
  // not hold a run, and its counted cost, forever.
  std::chrono::milliseconds billing_timeout{120'000};
  std::chrono::milliseconds refund_timeout{60'000};
};

// What the direct route's clients borrow from the core: the blocking pool, the saver, and the settings as they are
// at the call.
struct DirectRoute {
  runtime::Runtime& runtime;
  AtomicSaver& saver;
  const DirectRouteSettings& settings;
  const DirectRouteTimings& timings;
};

// What the generation gateway borrows of the process for as long as a generation runs: the blocking pool and the
// saver of result files (either route), and the direct route's settings and waits as they are at the call (tests
// change them between calls). The runs hand it over; nothing below them sees the whole core.
struct GenerationServices {
  runtime::Runtime& runtime;
  AtomicSaver& saver;
  const DirectRouteSettings& direct_settings;
  const DirectRouteTimings& direct_timings;

  DirectRoute direct_route() const { return {runtime, saver, direct_settings, direct_timings}; }
};

inline constexpr std::string_view kDirectRouteSettingsFileName = "direct-route.json";

using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The settings file `{data_dir}/direct-route.json` (none without a data folder) (one JSON object of texts named like
// the fields, e.g. "xais_submit_origin", "image_host_api_key"), each overridden by a non-empty environment variable of
// the same name in capitals with the prefix "MARLIX_" ("MARLIX_XAIS_SUBMIT_ORIGIN"). A missing file is no settings; a
// file that is not such an object is ignored whole (a line on stderr names the file, never its content).
DirectRouteSettings load_direct_route_settings(const std::optional<std::filesystem::path>& data_dir,
                                               const EnvironmentLookup& env);
DirectRouteSettings load_direct_route_settings(
    const std::optional<std::filesystem::path>& data_dir);  // the process environment

}  // namespace marlix::backends
