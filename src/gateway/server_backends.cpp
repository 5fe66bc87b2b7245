/*
 * Holds the fixed table of server backends and finds a request's entry by a linear scan on the
 * trimmed id.
 */
#include "gateway/server_backends.hpp"

#include <array>

#include "support/text.hpp"

namespace marlix {

std::span<const ServerBackend> server_backends() {
  static constexpr std::array<ServerBackend, 4> kBackends{{
      {"xais", "默认"},
      {"521.VE", "备用"},
      {"marlix_preview", "澜影预览"},
      {"澜影预览", "澜影预览"},
  }};
  return kBackends;
}

const ServerBackend* find_server_backend(std::string_view backend) {
  const std::string_view id = text::trim(backend);
  for (const auto& entry : server_backends()) {
    // Exact after the trim: " 521.VE " finds its entry, "521.ve" finds none.
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

bool is_server_backend(std::string_view backend) {
  return find_server_backend(backend) != nullptr;
}

}  // namespace marlix
