#pragma once
// Statuses in texts: libcurl gives no reason phrase (and HTTP/2 has none), so phrases come from this table.
#include <optional>
#include <string>
#include <string_view>

namespace marlix::net {

// The registered phrase of `code`, or none.
std::optional<std::string_view> reason_phrase(long code);

// "404 Not Found"; "599 <unknown status code>" for a code without a registered phrase.
std::string status_with_phrase(long code);

}  // namespace marlix::net
