#pragma once
// The door through which every generating mode turns a request into a saved result file. The backend chooses the
// route: the maker's server (uploads, one task request, download, atomic save) or an outside service.
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backends/settings.hpp"
#include "diagnostics/sink.hpp"
#include "gateway/request.hpp"
#include "gateway/result_format.hpp"
#include "gateway/server_backends.hpp"
#include "net/client.hpp"
#include "support/result.hpp"

namespace marlix {

// Reports every failure through the outcome. May be abandoned at any wait: nothing is undone, and the result
// file exists whole or not at all.
boost::asio::awaitable<GenerationOutcome> generate_and_save(backends::GenerationServices services,
                                                            DiagnosticsSink& diagnostics, GenerationRequest request);

// GET the result, sniff its extension, save it atomically as {output_dir}/{stem}{ext} (stem of the main image,
// else "text-to-image"); answers the saved path or the error text.
boost::asio::awaitable<Result<std::filesystem::path>> download_server_result(backends::GenerationServices services,
                                                                             net::HttpClient& client,
                                                                             std::string result_url,
                                                                             std::string output_dir,
                                                                             std::optional<std::string> input_path);

// From the bytes (JPEG, PNG, WebP, MP4 signatures), else the content type, else ".png".
std::string result_file_extension(std::string_view bytes, std::string_view content_type);

}  // namespace marlix
