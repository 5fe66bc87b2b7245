/*
 * Fetches a finished result and stores it in the output directory, as one coroutine that ends at
 * the first failing step and returns that step with its text or status. The whole body is in
 * memory and has passed the status, body error and emptiness checks before a name is chosen, so a
 * refused reply never reaches the saver.
 */
#include "gateway/result_download.hpp"

#include "net/fetch.hpp"
#include "net/reason_phrase.hpp"
#include "support/paths.hpp"

namespace marlix {

namespace asio = boost::asio;

namespace {

tl::unexpected<ResultDownloadFailure> failed(ResultDownloadFailure::Step step, std::string detail, int status = 0) {
  return tl::unexpected<ResultDownloadFailure>(ResultDownloadFailure{step, std::move(detail), status});
}

}  // namespace

asio::awaitable<tl::expected<SavedResult, ResultDownloadFailure>> download_and_save_result(net::HttpClient& client,
                                                                                           runtime::Runtime& runtime,
                                                                                           AtomicSaver& saver,
                                                                                           ResultDownload download) {
  using Step = ResultDownloadFailure::Step;
  net::Request get = net::get_request(download.address);
  get.timeout = download.timeout;
  auto response = co_await net::fetch(client, std::move(get));
  if (!response) co_return failed(Step::Transfer, response.error());
  const bool accepted = download.any_success_status ? response->is_success() : response->status == 200;
  // Checked before the body error, so a 500 whose body also broke off is reported as StatusCode
  // with 500.
  if (!accepted) co_return failed(Step::StatusCode, "", response->status);
  const std::string content_type = net::visible_content_type(*response).value_or("");
  if (response->body_error) co_return failed(Step::Body, *response->body_error);
  // A 204 or an empty 200 holds no result: saved, it would be an empty file reported as the finished work.
  if (response->body.empty()) {
    co_return failed(Step::Transfer, "empty reply body (HTTP " + net::status_with_phrase(response->status) + ")");
  }

  const std::string extension = result_extension(response->body, content_type, download.naming);
  const std::optional<std::filesystem::path> main_image =
      download.input_path ? std::optional<std::filesystem::path>(*download.input_path) : std::nullopt;
  // Only the stem comes from the input: "cat.jpg" with a PNG reply gives "cat" and ".png".
  const std::string stem = paths::file_stem_or(main_image, "text-to-image");
  // Taken before the closure below moves the body away, after which its size could not be relied
  // on.
  const std::size_t size = response->body.size();
  // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
  auto save = [&saver, output_dir = std::move(download.output_dir), stem, extension,
               body = std::move(response->body)]() {
    return saver.save(paths::join_path_text({}, output_dir), stem, extension, body);
  };
  // The closure owns the texts and the body but borrows the saver, so the caller must keep the
  // saver alive until this coroutine has finished.
  auto saved = co_await runtime::blocking(runtime, std::move(save));
  if (!saved) co_return failed(Step::Save, saved.error());
  co_return SavedResult{std::move(*saved), size};
}

}  // namespace marlix
