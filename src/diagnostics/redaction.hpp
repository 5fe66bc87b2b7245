#pragma once
// Keeps credentials out of the log. Callers log request details, and a run's log goes to support: the log-in
// token, the outside services' keys and the image hosts' keys must never reach it. Three nets, applied to every
// entry and run summary before it becomes a line:
//   - values under credential-like keys ("token", "authorization", "apiKey", "xais_service_key", …), unless they
//     are booleans or null (facts such as "has_token": true stay);
//   - every remembered secret, wherever it occurs in a text (a key inside an address or an error text);
//   - the credential after "Bearer " in any text (a logged header).
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace marlix::diagnostics {

inline constexpr std::string_view kRedacted = "[redacted]";

// True for key names that hold credentials, compared without case, "_" or "-".
bool is_credential_key(std::string_view key);

class SecretRedactor {
 public:
  // Texts shorter than 4 bytes are not remembered: replacing them everywhere would wreck the log and protects
  // nothing. Surrounding white space is ignored.
  void remember(std::string_view secret);

  std::string redact_text(std::string_view text) const;
  void redact(json::Value& value) const;

 private:
  std::string redact_text_locked(std::string_view text) const;
  void redact_locked(json::Value& value) const;

  mutable std::shared_mutex mutex_;   // callers redact in parallel; remembering is rare
  std::vector<std::string> secrets_;  // longest first, so a secret that contains another goes first
};

}  // namespace marlix::diagnostics
