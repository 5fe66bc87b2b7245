#pragma once
// The self-updater behind `updater|check` and `updater|download_and_install`: fetch the manifest, keep the offer
// under a handle, download the package into a private file beside the program, verify both minisign signatures,
// and only then put the verified file in place of the program. Every call blocks: run it on the blocking pool.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "json/value.hpp"
#include "shell/common/update_manifest.hpp"
#include "support/result.hpp"

namespace marlix::shell {

struct UpdaterSettings {
  std::string endpoint;    // empty: no updates are offered
  std::string public_key;  // base64 of the minisign public-key file
  std::string target;      // key of this build in the manifest's platforms, e.g. "linux-x86_64"
  std::string current_version;
  bool allow_loopback_http = false;  // test builds only
  std::filesystem::path program;     // the file an install replaces
};

// {"event":"Started","data":{"contentLength":N}} (N omitted when unknown), {"event":"Progress",
// "data":{"chunkLength":N}}, {"event":"Finished"}; called on the downloading thread.
using UpdateProgress = std::function<void(json::Value message)>;

class Updater {
 public:
  explicit Updater(UpdaterSettings settings) : settings_(std::move(settings)) {}

  // null when nothing newer is offered, else the update record with its handle ("rid").
  Result<json::Value> check();
  // The verified package, in a private temporary file beside the program (the caller installs or removes it).
  Result<std::filesystem::path> download_verified(std::int64_t handle, const UpdateProgress& progress);

  const UpdaterSettings& settings() const { return settings_; }

 private:
  UpdaterSettings settings_;
  std::mutex mutex_;
  std::int64_t next_handle_ = 1;
  std::map<std::int64_t, UpdateOffer> offers_;
};

// Gives the verified file the program's permissions and renames it over the program (atomic within the folder).
Status install_verified_update(const std::filesystem::path& verified, const std::filesystem::path& program);

}  // namespace marlix::shell
