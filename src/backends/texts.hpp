#pragma once
// The clients' texts are templates with "{}" placeholders filled in order, so that each service's wording stays one
// row of data.
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace marlix::backends {

// Each "{}" takes the next argument; placeholders beyond the arguments stay as written.
std::string fill(std::string_view tpl, std::initializer_list<std::string_view> args);

// `{:.1}` and `{:.0}` of a non-negative amount ("2.3", "0").
std::string one_decimal(double value);
std::string no_decimals(double value);

// Whole seconds, rounded down.
std::string whole_seconds(std::chrono::steady_clock::duration d);

// The one-line form of a transport failure: its detailed text ("{METHOD} {url}: {kind}: {cause}") without the
// method and address.
std::string short_failure(std::string_view detailed, std::string_view method, std::string_view url);

}  // namespace marlix::backends
