#pragma once
// The server route: uploads of the inputs into the media store, then one task request with `execute` true, whose
// reply already carries the address of the finished result.
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/context.hpp"
#include "gateway/request.hpp"
#include "support/result.hpp"

namespace marlix::server_generation {

// Appended to the prompt whenever a mask is sent; the mask is always the last input.
inline constexpr std::string_view kMaskConstraintParagraph =
    "\n\n局部修改约束：最后一张参考图是本次局部修改的蒙版，透明区域为需要修改的区域。请尽量只重绘透明标记区域，"
    "未标记区域保持原图结构、颜色、边缘和背景不变。";

struct GenerateTaskResponse {
  std::optional<std::string> task_id;
  std::optional<double> credits_cost;
  std::optional<std::string> result_url;
};

// Members optional (null reads as absent), credits any number, array form [task_id, credits_cost, result_url].
Result<GenerateTaskResponse> parse_generate_task_response(std::string_view body);

struct ServerGenerationResult {
  GenerateTaskResponse response;  // as read: its result_url untrimmed
  std::string label;              // the job label of the progress lines
  std::string result_url;         // trimmed, never empty
};

struct ServerSubmission {
  Result<ServerGenerationResult> result = fail("");
  UploadedAddresses uploaded;  // the fresh uploads of the main image and the mask, whatever the result
};

// Every field of the request but `output_dir` is read.
boost::asio::awaitable<ServerSubmission> submit_server_generation(GatewayContext ctx, GenerationRequest request);

// The readable detail of a failed reply: its "error" (else "detail") string, prefixes of the services stripped,
// at most 300 characters, "服务端没有返回错误详情" when nothing is left.
std::string server_error_detail(std::string_view body);

// The server backend's label of the trimmed identifier (server_backends), "服务端" for any other.
std::string backend_display_label(std::string_view backend);

}  // namespace marlix::server_generation
