#pragma once
// Which WebSocket handshakes the plugin server takes. Plugins are local programs and send no Origin header; a
// browser always sends one, and a web page from elsewhere must not read the hook events (they carry local paths).
#include <string_view>

namespace marlix::plugin_core {

// "scheme://host[:port]" whose host is localhost, an address in 127.0.0.0/8 or [::1]; "null" and everything
// else is not.
bool is_loopback_origin(std::string_view origin);

}  // namespace marlix::plugin_core
