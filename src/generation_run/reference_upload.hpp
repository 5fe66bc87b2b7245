#pragma once
// A run's reference images on their way to the addresses its generation is given. Each reference is read and fitted
// for upload on the blocking pool (unless its run brings it prepared), its remembered upload reused when the run
// keeps an upload cache and the remembered size still holds, else sent through the run's channel: the image hosts
// or the server's media store. What differs between runs is their channel and their words, each run's own table.
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/sink.hpp"
#include "generation_client/stop_watch.hpp"
#include "support/result.hpp"
#include "upload/prepare.hpp"
#include "upload/reference_upload_cache.hpp"

namespace marlix::runtime {
class Runtime;
}

namespace marlix::generation_run {

namespace fs = std::filesystem;

// Where a run's references go: the address (or the store's id) of the upload, or the channel's failure text.
using ReferenceChannel = std::function<boost::asio::awaitable<Result<std::string>>(upload::PreparedUpload)>;

// A run's words for a reference that could not be sent, given the reference as the run names it and the cause.
struct ReferenceTexts {
  std::string (*read_failed)(std::string_view reference, std::string_view cause);
  std::string (*upload_failed)(std::string_view reference, std::string_view cause);
  std::string_view stopped;  // a forced stop ended the upload
};

// The uploads a run remembers from its last run: looked up by the reference exactly as listed (of two records of
// one source, the later one), and the new list, written in the order the run sends its references.
class RememberedUploads {
 public:
  explicit RememberedUploads(const std::vector<upload::ReferenceUploadCache>& stored);

  // The remembered record that may stand in for an upload of this size, or none.
  const upload::ReferenceUploadCache* reusable(const std::string& reference,
                                               std::optional<upload::PixelSize> prepared) const;
  void remember(upload::ReferenceUploadCache entry) { written_.push_back(std::move(entry)); }
  const std::vector<upload::ReferenceUploadCache>& written() const { return written_; }
  std::vector<upload::ReferenceUploadCache> take_written() { return std::move(written_); }

 private:
  std::map<std::string, upload::ReferenceUploadCache> by_source_;
  std::vector<upload::ReferenceUploadCache> written_;
};

// The lines a run writes about its references, when it writes any.
struct ReferenceHooks {
  std::function<void(const std::string& reference, const upload::PreparedUpload&)> reused;
  std::function<void(const std::string& reference, const upload::PreparedUpload&)> uploading;
};

struct ReferenceUploadStep {
  runtime::Runtime& runtime;
  DiagnosticsSink& diagnostics;
  ReferenceChannel channel;
  const ReferenceTexts& texts;
  std::optional<ForcedStops> stops;    // none: an upload runs to its end
  RememberedUploads* cache = nullptr;  // none: every reference is sent
  ReferenceHooks hooks;
};

// A whole regular file of at most 512 MiB, fitted for upload under its own name (`fallback_name` when the path has
// none) and the media type of its extension. The failure is the cause alone, for the caller to word. Blocking.
Result<upload::PreparedUpload> read_local_upload(DiagnosticsSink& diagnostics, const fs::path& path,
                                                 std::string_view fallback_name);

// A local file: read and fitted on the blocking pool, then as `send_reference`.
boost::asio::awaitable<Result<std::string>> send_local_reference(ReferenceUploadStep& step, std::string reference,
                                                                 fs::path file, std::string_view fallback_name);

// A reference its run read and checked itself. With a cache, the address is remembered with the prepared size.
boost::asio::awaitable<Result<std::string>> send_reference(ReferenceUploadStep& step, std::string reference,
                                                           upload::PreparedUpload prepared);

}  // namespace marlix::generation_run
