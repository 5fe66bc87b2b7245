#pragma once
// The JSON writer: compact unless asked for the pretty form; objects in their stored order; strings escape only
// the quotation mark, the reverse solidus and control characters; doubles in the shortest form that reads back to
// the same value, integral ones with ".0"; non-finite numbers as null.
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace marlix::json {

std::string write(const Value& value);
// Two-space indent, "key": value, one member or element per line, {} and [] when empty, no final line feed.
std::string write_pretty(const Value& value);

void append_string(std::string& out, std::string_view s);  // quoted and escaped; invalid UTF-8 becomes U+FFFD
std::string quote(std::string_view s);
std::string format_double(double v);  // "3.0", "0.00001", "1e16", "1.5e-7"
// Plain decimal without exponent and without a trailing ".0" ("0", "-2.5", "0.0004"), for amounts inside texts.
std::string format_plain_decimal(double v);

}  // namespace marlix::json
