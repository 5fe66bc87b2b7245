#pragma once
// The canvas commands of the page: documents, their history, masks and exports.
#include <boost/asio/awaitable.hpp>
#include <string>

#include "core/core.hpp"
#include "json/value.hpp"
#include "support/result.hpp"

namespace marlix::canvas::handlers {

Result<json::Value> canvas_save_doc(Core& core, std::string json);
Result<json::Value> canvas_load_doc(Core& core, std::string id);
Result<json::Value> canvas_list_docs(Core& core);
Result<json::Value> canvas_delete_doc(Core& core, std::string id);
Result<json::Value> canvas_list_versions(Core& core, std::string id);
Result<json::Value> canvas_save_mask(Core& core, std::string canvas_id, std::string data_url);
Result<json::Value> canvas_export_doc(Core& core, std::string id, std::string dir);
boost::asio::awaitable<Result<json::Value>> canvas_export_results(Core& core, std::string canvas_id, std::string dir);

}  // namespace marlix::canvas::handlers
