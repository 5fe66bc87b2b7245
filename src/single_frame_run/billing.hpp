#pragma once
// Billing and refund of a direct-route single-frame run on the maker's server ("the billing gateway"). The run is
// billed once, after the start spacing and before the generation; a run that fails after its generation began asks
// for one refund. Neither request is cut short by a forced stop: a billing abandoned mid-way may charge without
// an id to refund.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core_state/core.hpp"
#include "diagnostics/sink.hpp"
#include "net/client.hpp"
#include "single_frame/records.hpp"
#include "single_frame/store.hpp"
#include "support/result.hpp"

namespace marlix::single_frame {

inline constexpr const char* kRefinePresetId = "marlix_apparel_refine_pro";
// The kind of the open charges a single-frame run journals.
inline constexpr std::string_view kChargeKind = "single_frame";

struct SingleFrameBillingRecord {
  double credits_cost = 0;            // above 0
  std::string cloud_task_id;          // trimmed, never empty
  std::int64_t cost_thousandths = 0;  // credits × 1000, halves away from zero, saturating
};

// The failure texts are the page's ("请先登录账号后再开始单帧生成", "无法连接计费网关: {e}", ...); a reply with a task
// but no usable cost is refunded before the failure returns.
boost::asio::awaitable<Result<SingleFrameBillingRecord>> create_single_frame_billing_task(
    Core& core, DiagnosticsSink& diagnostics, net::HttpClient& client, const SingleFrameTaskInput& input,
    const SingleFrameTaskDto& task, std::string prompt, std::string trace_id);

// Never fails its caller: every outcome is only logged. Not logged in: nothing at all.
boost::asio::awaitable<void> refund_single_frame_billing_task(Core& core, DiagnosticsSink& diagnostics,
                                                              std::optional<std::string> cloud_task_id,
                                                              net::HttpClient& client,
                                                              const SingleFrameTaskInput& input);

}  // namespace marlix::single_frame
