#pragma once
// Uploads into the maker's server's media store: prepared bytes, a local file, or a remote asset fetched first.
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/context.hpp"
#include "net/client.hpp"
#include "support/result.hpp"
#include "upload/prepare.hpp"

namespace marlix::server_generation {

struct MediaUploadResponse {
  std::string asset_id;
  std::string url;
};

// Both members required strings; the array form [assetId, url] is accepted.
Result<MediaUploadResponse> parse_media_upload_response(std::string_view body);

struct MediaUpload {
  std::string server;  // used as given: the path is appended
  std::string token;   // used as given
  std::string kind;    // "originals" or "masks"
  std::optional<upload::PixelSize> mask_target;
};

boost::asio::awaitable<Result<MediaUploadResponse>> upload_media_to_server(GatewayContext ctx, net::HttpClient& client,
                                                                           MediaUpload upload, std::string bytes,
                                                                           std::string file_name,
                                                                           std::string mime_type);

// The local file as `upload_local_file_to_server` would send it: read, then fitted for the store. Fails with
// "读取图片失败: …" when the file cannot be read.
boost::asio::awaitable<Result<upload::PreparedUpload>> prepare_local_upload(GatewayContext ctx,
                                                                            const MediaUpload& upload,
                                                                            std::string path);

// Bytes already prepared, as they are.
boost::asio::awaitable<Result<MediaUploadResponse>> send_prepared_upload(net::HttpClient& client,
                                                                         const MediaUpload& upload,
                                                                         upload::PreparedUpload prepared);

boost::asio::awaitable<Result<MediaUploadResponse>> upload_local_file_to_server(GatewayContext ctx,
                                                                                net::HttpClient& client,
                                                                                MediaUpload upload, std::string path);

// GET without credentials, then the upload; the name comes from the address, else `fallback_name`.
boost::asio::awaitable<Result<MediaUploadResponse>> upload_remote_asset_to_server(
    GatewayContext ctx, net::HttpClient& client, MediaUpload upload, std::string address, std::string fallback_name);

}  // namespace marlix::server_generation
