/*
 * Replaces credentials in texts and JSON trees with a fixed marker. The tree walk judges a member
 * by its key first; strings it does not replace that way go through the remembered secrets and
 * then the bearer pass. One shared lock covers a whole walk, while remembering takes the lock
 * exclusively, so a new secret counts only for redactions that get the lock after it.
 */
#include "diagnostics/redaction.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include "support/text.hpp"

namespace marlix::diagnostics {
namespace {

// Lowers ASCII letters only: "X-Api_Key" becomes "xapikey", so one table entry covers every such
// spelling.
std::string normalised_key(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (const char c : key) {
    if (c == '_' || c == '-') continue;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool is_credential_char(char c) {
  return !(c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'' || c == ',' || c == ';');
}

// "Bearer xyz" → "Bearer [redacted]", the scheme word in any case.
std::string redact_bearer(std::string text) {
  static constexpr std::string_view kScheme = "bearer ";
  std::size_t from = 0;
  for (;;) {
    std::size_t at = std::string::npos;
    for (std::size_t i = from; i + kScheme.size() <= text.size(); ++i) {
      if (text::starts_with_ignore_ascii_case(std::string_view(text).substr(i), kScheme)) {
        at = i;
        break;
      }
    }
    if (at == std::string::npos) return text;
    std::size_t start = at + kScheme.size();
    while (start < text.size() && text[start] == ' ') ++start;
    std::size_t end = start;
    while (end < text.size() && is_credential_char(text[end])) ++end;
    // Nothing is inserted when no credential follows the scheme word, as in a text that ends with
    // "Bearer ".
    if (end > start && std::string_view(text).substr(start, end - start) != kRedacted) {
      text.replace(start, end - start, kRedacted);
      end = start + kRedacted.size();
    }
    // Going on behind the marker moves each round forward by at least the scheme's seven bytes, so
    // the loop ends.
    from = std::max(end, at + 1);
  }
}

}  // namespace

bool is_credential_key(std::string_view key) {
  const std::string k = normalised_key(key);
  static constexpr std::array<std::string_view, 8> kExact = {
      "authorization", "proxyauthorization", "cookie", "setcookie", "password", "passwd", "secret", "credentials"};
  if (std::find(kExact.begin(), kExact.end(), k) != kExact.end()) return true;
  // Suffixes catch prefixed names: "access_token" becomes "accesstoken" and matches, while
  // "max_tokens" ends in "tokens" and does not.
  static constexpr std::array<std::string_view, 5> kSuffixes = {"token", "apikey", "servicekey", "secret", "password"};
  return std::any_of(kSuffixes.begin(), kSuffixes.end(), [&](std::string_view s) { return ends_with(k, s); });
}

void SecretRedactor::remember(std::string_view secret) {
  const std::string_view trimmed = text::trim(secret);
  // Measured after trimming, so " abc " counts as 3 bytes and is dropped.
  if (trimmed.size() < 4) return;
  std::unique_lock lock(mutex_);
  if (std::find(secrets_.begin(), secrets_.end(), trimmed) != secrets_.end()) return;
  secrets_.emplace_back(trimmed);
  // With "abcd" and "abcdef" remembered, the shorter one going first would turn "abcdef" into
  // "[redacted]ef".
  std::stable_sort(secrets_.begin(), secrets_.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string SecretRedactor::redact_text(std::string_view text) const {
  std::shared_lock lock(mutex_);
  return redact_text_locked(text);
}

void SecretRedactor::redact(json::Value& value) const {
  std::shared_lock lock(mutex_);
  redact_locked(value);
}

std::string SecretRedactor::redact_text_locked(std::string_view text) const {
  std::string out(text);
  for (const auto& secret : secrets_) {
    // The search resumes behind the inserted marker; otherwise a remembered "redacted" would be
    // found inside it again without end.
    for (std::size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + kRedacted.size())) {
      out.replace(at, secret.size(), kRedacted);
    }
  }
  return redact_bearer(std::move(out));
}

// The caller holds mutex_. The recursion stays among the _locked methods because a thread must not
// lock a std::shared_mutex it already holds.
void SecretRedactor::redact_locked(json::Value& value) const {
  if (value.is_string()) {
    value = redact_text_locked(value.get_ref<const std::string&>());
  } else if (value.is_array()) {
    for (auto& element : value) redact_locked(element);
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      json::Value& member = it.value();
      // Numbers, arrays and objects under such a key are replaced whole, without looking inside.
      if (is_credential_key(it.key()) && !member.is_boolean() && !member.is_null()) {
        member = std::string(kRedacted);
      } else {
        redact_locked(member);
      }
    }
  }
}

}  // namespace marlix::diagnostics
