#pragma once
// The backends the maker's server runs. Routing, the server's failure texts and every mode that accepts only them
// read this one list, so a backend added here is routed, named and accepted everywhere at once.
#include <span>
#include <string_view>

namespace marlix {

struct ServerBackend {
  std::string_view id;     // as requests carry it, case counting
  std::string_view label;  // how the server's failure texts name it
};

// "xais" (默认), "521.VE" (备用), and the preview backend under both its names (澜影预览).
std::span<const ServerBackend> server_backends();

// The server backend of the trimmed identifier, or none: such a request takes the direct route.
const ServerBackend* find_server_backend(std::string_view backend);
bool is_server_backend(std::string_view backend);

}  // namespace marlix
