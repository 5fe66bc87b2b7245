#pragma once
// The signed update manifest: {version, notes, pub_date, platforms: {target: {url, signature}}}, the version
// comparison that decides whether it is an update, and the addresses the updater may fetch.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "support/result.hpp"

namespace marlix::shell {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release;  // empty for a release; a release orders above its pre-releases
};

// "0.0.51", "v1.2.3", "1.2.3-beta.1+build"; build metadata is ignored.
std::optional<SemVer> parse_semver(std::string_view text);
int compare_semver(const SemVer& a, const SemVer& b);  // <0, 0, >0

struct UpdateOffer {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;  // the package's minisign signature (base64 of the .sig file, or its text)
  json::Value raw;        // the manifest as it came
};

// The offer for `target`, or nothing when the manifest's version is not greater than `current`.
Result<std::optional<UpdateOffer>> read_update_manifest(std::string_view text, std::string_view current,
                                                        std::string_view target);

// https, or (when allowed, in test builds) http to a loopback host.
Status check_update_url(std::string_view url, bool allow_loopback_http);

// What `updater|check` answers for an offer: available, currentVersion, version, date, body, rawJson, rid.
json::Value update_record(const UpdateOffer& offer, std::string_view current, std::int64_t handle);

}  // namespace marlix::shell
