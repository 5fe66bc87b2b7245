#pragma once
// The refunds a start found owed by runs a dead process left billed. The journal keeps no log-in, so each waits
// for a run command that hands the core one for its server; it then goes out once, on a connection of its own.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "diagnostics/sink.hpp"
#include "net/client.hpp"

namespace marlix::runtime {
class Runtime;
}

namespace marlix::generation_run {

// What the refunds need of the process, borrowed for as long as they run.
struct OwedRefundServices {
  runtime::Runtime& runtime;
  net::HttpEngine& http;
  net::ClientProfile profile;  // the handing command's own
  DiagnosticsSink& diagnostics;
  std::optional<std::filesystem::path> journal;  // the charge journal's folder; none: nothing is ever owed
  std::chrono::milliseconds timeout;
};

// Refunds every charge owed on `server`, each once however many calls race. A refund that got an answer is settled
// (one the server refused is not asked again); one that got none stays owed for the next log-in.
boost::asio::awaitable<void> refund_owed_charges(OwedRefundServices services, std::string server, std::string token);

// A run command was handed a log-in for `server`: the owed refunds go out detached, so that its reply never waits
// on them. Nothing without a server and a token.
void start_owed_refunds(OwedRefundServices services, std::string_view server, std::string_view token);

}  // namespace marlix::generation_run
