#pragma once
// The canvas commands of the page: documents, their history, masks and exports. Each does its file work on the
// blocking pool: a large canvas (thousands of nodes, twenty stored versions) takes far longer to read, check and
// write than the event-loop thread may be held, and a save waiting for the canvas's lock must not hold it either.
#include <boost/asio/awaitable.hpp>
#include <string>

#include "core_state/core.hpp"
#include "json/object_writer.hpp"
#include "json/value.hpp"
#include "support/result.hpp"

namespace marlix::canvas::handlers {

using Answer = boost::asio::awaitable<Result<json::Value>>;
// A reply written as text already.
using TextAnswer = boost::asio::awaitable<Result<json::Written>>;

TextAnswer canvas_save_doc(Core& core, std::string json);
Answer canvas_load_doc(Core& core, std::string id);
Answer canvas_list_docs(Core& core);
Answer canvas_delete_doc(Core& core, std::string id);
Answer canvas_list_versions(Core& core, std::string id);
Answer canvas_save_mask(Core& core, std::string canvas_id, std::string data_url);
Answer canvas_export_doc(Core& core, std::string id, std::string dir);
Answer canvas_export_results(Core& core, std::string canvas_id, std::string dir);

}  // namespace marlix::canvas::handlers
