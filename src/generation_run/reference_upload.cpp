/*
 * Turns a run's reference image into the address its generation can use. A local file is checked,
 * read and fitted on the blocking pool, then joins the path of images that arrive prepared: the
 * cache is asked first, and the run's channel sends only what the cache cannot answer. Reused and
 * newly sent references alike are noted in the cache's new list, while the records of the last run
 * stay unchanged as the lookup side.
 */
#include "generation_run/reference_upload.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "runtime/runtime.hpp"
#include "support/files.hpp"
#include "support/media_types.hpp"
#include "support/os_error.hpp"
#include "support/paths.hpp"

namespace marlix::generation_run {

namespace asio = boost::asio;

namespace {

// The whole file is read into memory before it is fitted for upload; no image a user means to send comes near it.
constexpr std::uint64_t kReferenceReadLimit = 512ull * 1024 * 1024;

}  // namespace

RememberedUploads::RememberedUploads(const std::vector<upload::ReferenceUploadCache>& stored) {
  for (const auto& entry : stored) by_source_.insert_or_assign(entry.source, entry);
}

const upload::ReferenceUploadCache* RememberedUploads::reusable(const std::string& reference,
                                                                std::optional<upload::PixelSize> prepared) const {
  const auto it = by_source_.find(reference);
  if (it == by_source_.end() || !upload::is_reusable(it->second, prepared)) return nullptr;
  // The pointer leads into the lookup map, which `remember` never touches, so it stays good while
  // new records are written.
  return &it->second;
}

Result<upload::PreparedUpload> read_local_upload(DiagnosticsSink& diagnostics, const fs::path& path,
                                                 std::string_view fallback_name) {
  // Only a regular file: a FIFO named as an image would block the run forever.
  struct stat st {};
  // `stat` follows links, so a link to a regular file is accepted and a link to a folder is
  // refused as a folder.
  if (::stat(path.c_str(), &st) != 0) return fail(last_os_error_text());
  if (S_ISDIR(st.st_mode)) return fail(os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(os_error_text(EINVAL));
  auto bytes = files::read_file_bytes(path, kReferenceReadLimit);
  if (!bytes) return fail(std::move(bytes.error()));
  const std::string mime = media_types::for_path(path);
  const std::string name = paths::file_name_or(path, fallback_name);
  return upload::prepare_upload_image(std::move(*bytes), name, mime, diagnostics);
}

asio::awaitable<Result<std::string>> send_local_reference(ReferenceUploadStep& step, std::string reference,
                                                          fs::path file, std::string_view fallback_name) {
  // Reading and fitting block: they go to the blocking pool, so that the workers stay free for the stop watcher.
  auto read = [&step, &file, fallback_name] { return read_local_upload(step.diagnostics, file, fallback_name); };
  // The lambda borrows the step and this coroutine's own `file`; both must last until the pool has
  // finished reading.
  auto prepared = co_await runtime::blocking(step.runtime, read);
  if (!prepared) co_return fail(step.texts.read_failed(reference, prepared.error()));
  co_return co_await send_reference(step, std::move(reference), std::move(*prepared));
}

asio::awaitable<Result<std::string>> send_reference(ReferenceUploadStep& step, std::string reference,
                                                    upload::PreparedUpload prepared) {
  // Kept aside because `prepared` is moved into the channel before the size is needed for the
  // cache record.
  const std::optional<upload::PixelSize> size = prepared.dimensions;
  if (step.cache) {
    if (const auto* remembered = step.cache->reusable(reference, size)) {
      if (step.hooks.reused) step.hooks.reused(reference, prepared);
      std::string address = remembered->url;
      // A reused upload is written again as well: the new list starts empty, so a reference left
      // out here would be missing from what this run hands on.
      step.cache->remember(upload::remembered_upload(std::move(reference), address, size));
      co_return address;
    }
  }
  if (step.hooks.uploading) step.hooks.uploading(reference, prepared);
  Result<std::string> sent = fail("");
  if (step.stops) {
    auto won = co_await unless_forced_stop(*step.stops, step.channel(std::move(prepared)));
    // A forced stop gets the run's own wording instead of the upload failure's, and nothing is
    // remembered for the reference.
    if (!won) co_return fail(std::string(step.texts.stopped));
    sent = std::move(*won);
  } else {
    sent = co_await step.channel(std::move(prepared));
  }
  if (!sent) co_return fail(step.texts.upload_failed(reference, sent.error()));
  // Only a successful upload reaches the cache. `reference` is moved here and not earlier, since
  // the failure text above still needs it.
  if (step.cache) step.cache->remember(upload::remembered_upload(std::move(reference), *sent, size));
  co_return std::move(*sent);
}

}  // namespace marlix::generation_run
