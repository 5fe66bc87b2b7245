/*
 * Builds the short texts for log lines and failures by filling templates, formatting numbers and
 * trimming transport errors.
 */
#include "backends/texts.hpp"

#include <cstdio>

namespace marlix::backends {

std::string fill(std::string_view tpl, std::initializer_list<std::string_view> args) {
  std::string out;
  auto next = args.begin();
  std::size_t i = 0;
  while (i < tpl.size()) {
    // Arguments are copied without being scanned, so "{}" inside one stays. "{} of {}" with only
    // "1" gives "1 of {}"; surplus arguments are ignored.
    if (next != args.end() && tpl.compare(i, 2, "{}") == 0) {
      out += *next++;
      i += 2;
    } else {
      out += tpl[i++];
    }
  }
  return out;
}

namespace {

std::string printed(const char* format, double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, value);
  return buf;
}

}  // namespace

std::string one_decimal(double value) {
  return printed("%.1f", value);
}
std::string no_decimals(double value) {
  return printed("%.0f", value);
}

std::string whole_seconds(std::chrono::steady_clock::duration d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  // A negative duration counts as 0.
  return std::to_string(s < 0 ? 0 : s);
}

std::string short_failure(std::string_view detailed, std::string_view method, std::string_view url) {
  const std::string prefix = std::string(method) + " " + std::string(url) + ": ";
  // Text that lacks exactly this prefix is returned whole.
  if (detailed.substr(0, prefix.size()) == prefix) detailed.remove_prefix(prefix.size());
  return std::string(detailed);
}

}  // namespace marlix::backends
