#pragma once
// The simulator of the remote parties for C++ tests (the twin of tests/sim/client.mjs): started as a child on a
// free port and tied to this process, scripted and read over its control API.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.hpp"
#include "json/value.hpp"

namespace marlix::testing {

// The token of the simulator's demo account.
inline constexpr const char* kDemoToken = "simtok-demo-00000000000000000000";

using LogFilter = std::map<std::string, std::string>;  // route, role, method, path, since, done

class Sim {
 public:
  // On a free port unless one is given; throws when it does not come up within 5 s.
  explicit Sim(int port = 0);
  ~Sim();
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;

  const std::string& url() const { return url_; }  // "http://127.0.0.1:P", the maker's server
  std::string origin(std::string_view role) const;
  const json::Value& settings() const { return origins_["settings"]; }

  // One control call; throws on a status of 400 or more.
  json::Value control(const std::string& method, const std::string& path,
                      const std::optional<json::Value>& body = std::nullopt);
  std::vector<int> script(const json::Value& scenarios);  // one object or a list
  void config(const json::Value& changes) { control("POST", "/__sim/config", changes); }
  void clock(const json::Value& change) { control("POST", "/__sim/clock", change); }
  void listener(const std::string& role, const std::string& mode);
  json::Value file(const json::Value& served) { return control("POST", "/__sim/files", served); }
  json::Value log(const LogFilter& filter = {});
  // The matching entries once at least `count` have arrived.
  json::Value wait_for(const LogFilter& filter, int count = 1, int timeout_ms = 60000);
  std::string request_body(long seq);
  void clear_log() { control("DELETE", "/__sim/log"); }
  void reset() { control("POST", "/__sim/reset"); }
  int closed_port() { return control("GET", "/__sim/closed-port")["port"].get<int>(); }

 private:
  std::unique_ptr<ChildProcess> child_;
  std::string url_;
  json::Value origins_;
};

// The first value of a header in a log entry (names compared without case).
std::optional<std::string> log_header(const json::Value& entry, std::string_view name);

}  // namespace marlix::testing
