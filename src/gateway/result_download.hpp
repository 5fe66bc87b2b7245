#pragma once
// The last step of both routes: the finished result fetched from its address and saved atomically beside the
// caller's work. The routes differ only in what they ask of the reply and in how they word a failure, so the steps
// are written once and each failure comes back as the step that failed.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <tl/expected.hpp>

#include "gateway/result_format.hpp"
#include "net/client.hpp"
#include "runtime/runtime.hpp"
#include "support/atomic_save.hpp"

namespace marlix {

struct ResultDownload {
  std::string address;
  std::string output_dir;
  std::optional<std::string> input_path;             // the file is named after its stem, else "text-to-image"
  std::optional<std::chrono::milliseconds> timeout;  // none: the client's own
  bool any_success_status = false;                   // every 2xx is the result, else only 200
  ResultNaming naming;
};

struct SavedResult {
  std::filesystem::path path;
  std::size_t size = 0;  // bytes written
};

struct ResultDownloadFailure {
  enum class Step { Transfer, StatusCode, Body, Save };
  Step step = Step::Transfer;
  std::string detail;  // the transfer's, the body's or the saver's text; empty for StatusCode
  int status = 0;      // the reply's, for StatusCode
};

boost::asio::awaitable<tl::expected<SavedResult, ResultDownloadFailure>> download_and_save_result(
    net::HttpClient& client, runtime::Runtime& runtime, AtomicSaver& saver, ResultDownload download);

}  // namespace marlix
