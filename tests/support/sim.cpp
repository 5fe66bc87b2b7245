/*
 * Starts a Node child process, learns its address from a line it prints, and drives it with JSON
 * over HTTP. Construction blocks until that line arrives and then fetches the origins, so later
 * calls can count on both. Most calls go through control(), which turns a transport failure or a
 * status of 400 or more into an exception.
 */
#include "sim.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "http_client.hpp"
#include "net/http.hpp"
#include "support/text.hpp"

namespace marlix::testing {
namespace {

// Tries the PATH folders from left to right and takes the first executable match; the fixed path
// at the end is returned without a check.
std::string find_node() {
  if (const char* p = std::getenv("PATH")) {
    std::string_view rest(p);
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      const std::filesystem::path candidate = std::filesystem::path(std::string(rest.substr(0, colon))) / "node";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return "/usr/bin/node";
}

std::string query_of(const LogFilter& filter) {
  std::vector<std::pair<std::string, std::string>> fields(filter.begin(), filter.end());
  return net::form_urlencode(fields);
}

}  // namespace

Sim::Sim(int port) {
  child_ =
      std::make_unique<ChildProcess>(find_node(),
                                     std::vector<std::string>{MARLIX_SIM_SERVER_PATH, "--port", std::to_string(port),
                                                              "--parent-pid", std::to_string(::getpid())},
                                     std::map<std::string, std::string>{});
  const std::string prefix = "marlix-sim listening on ";
  for (;;) {
    // The 30 seconds apply to each line, not to the whole start; lines without the prefix are
    // skipped.
    const auto line = child_->read_line(std::chrono::seconds(30));
    if (!line) throw std::runtime_error("marlix-sim did not start: " + child_->drain_stderr());
    if (line->rfind(prefix, 0) == 0) {
      url_ = line->substr(prefix.size());
      while (!url_.empty() && url_.back() == '/') url_.pop_back();
      break;
    }
  }
  // Must follow the loop, as control() builds its address from `url_`.
  origins_ = control("GET", "/__sim/origins");
}

Sim::~Sim() {
  if (child_) child_->stop(SIGTERM, std::chrono::seconds(2));
}

std::string Sim::origin(std::string_view role) const {
  return origins_.at(std::string(role)).get<std::string>();
}

json::Value Sim::control(const std::string& method, const std::string& path, const std::optional<json::Value>& body) {
  // The 180 seconds must exceed the timeout given to wait_for(), whose request stays open while
  // the simulator waits.
  const auto r = http_request(method, url_ + path, {"Content-Type: application/json"},
                              body ? body->dump() : std::string(), 180000);
  if (r.status == 0) throw std::runtime_error("marlix-sim " + method + " " + path + ": " + r.error);
  json::Value value = r.body.empty() ? json::Value() : json::Value::parse(r.body);
  if (r.status >= 400)
    throw std::runtime_error("marlix-sim " + method + " " + path + ": " + std::to_string(r.status) + " " + r.body);
  return value;
}

std::vector<int> Sim::script(const json::Value& scenarios) {
  return control("POST", "/__sim/scenarios", scenarios)["ids"].get<std::vector<int>>();
}

void Sim::listener(const std::string& role, const std::string& mode) {
  control("POST", "/__sim/listeners/" + role, json::Value{{"mode", mode}});
}

json::Value Sim::log(const LogFilter& filter) {
  return control("GET", "/__sim/log?" + query_of(filter));
}

json::Value Sim::wait_for(const LogFilter& filter, int count, int timeout_ms) {
  // Works on a copy, so the caller's filter stays as it was; "count" and "timeout_ms" entries
  // already in it are replaced.
  LogFilter f = filter;
  f["count"] = std::to_string(count);
  f["timeout_ms"] = std::to_string(timeout_ms);
  return control("GET", "/__sim/log?" + query_of(f));
}

std::string Sim::request_body(long seq) {
  return http_request("GET", url_ + "/__sim/log/" + std::to_string(seq) + "/body").body;
}

std::optional<std::string> log_header(const json::Value& entry, std::string_view name) {
  // Each header is a [name, value] pair in a list, so repeated names are kept and the first match
  // wins.
  for (const auto& h : entry.at("headers")) {
    if (text::ascii_lower(h.at(0).get<std::string>()) == text::ascii_lower(name)) return h.at(1).get<std::string>();
  }
  return std::nullopt;
}

}  // namespace marlix::testing
