#pragma once
// The server route: uploads of the inputs into the media store, then one task request with `execute` true, whose
// reply already carries the address of the finished result.
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/context.hpp"
#include "gateway/request.hpp"
#include "json/value.hpp"
#include "net/client.hpp"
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

// What the server answered to a task request, read once for every route that submits one; each route puts it in
// its own words.
enum class TaskReplyKind {
  Unreachable,  // no reply: `detail` is the client's text
  Refused,      // a status outside 200 to 299: `detail` is the server's readable detail, `status` the code
  Cut,          // a 2xx whose body could not be read: `detail` is why
  Unreadable,   // a 2xx body that is no task reply: `detail` is why
  Answered,     // `response` as read (its result address untrimmed, possibly absent)
};

struct TaskReply {
  TaskReplyKind kind = TaskReplyKind::Unreachable;
  std::string detail;
  long status = 0;
  GenerateTaskResponse response;
};

// The task request with `execute` true over `body` (its keys written in sorted order): the server runs and bills
// it, so it goes out on a fresh connection, never sent twice. A mask among the inputs adds its paragraph to the
// prompt.
boost::asio::awaitable<TaskReply> send_generation_task(net::HttpClient& client, const std::string& server,
                                                       const std::string& token, json::Value body, bool has_mask);

// Every field of the request but `output_dir` is read.
boost::asio::awaitable<ServerSubmission> submit_server_generation(GatewayContext ctx, GenerationRequest request);

// The readable detail of a failed reply: its "error" (else "detail") string, prefixes of the services stripped,
// at most 300 characters, "服务端没有返回错误详情" when nothing is left.
std::string server_error_detail(std::string_view body);

// The server backend's label of the trimmed identifier (server_backends), "服务端" for any other.
std::string backend_display_label(std::string_view backend);

}  // namespace marlix::server_generation
