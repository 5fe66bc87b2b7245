/*
 * Decides from the text alone, without a name lookup, whether an origin points at this machine.
 * The scheme is cut off first, then the host, and what is left must be empty or a port; the host
 * is then compared as a whole.
 */
#include "plugin_core/origin.hpp"

#include <cctype>
#include <string>

#include "support/text.hpp"

namespace marlix::plugin_core {
namespace {

bool all_digits(std::string_view s) {
  // Rejecting empty text here rules out "127..0.1" and the bare colon in "localhost:".
  if (s.empty()) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_ipv4_loopback(std::string_view host) {
  int parts = 0;
  std::string_view rest = host;
  bool first = true;
  for (;;) {
    const std::size_t dot = rest.find('.');
    const std::string_view part = rest.substr(0, dot);
    // The digit and length checks run first, so stoi sees one to three digits and cannot throw.
    if (!all_digits(part) || part.size() > 3 || std::stoi(std::string(part)) > 255) return false;
    if (first && part != "127") return false;
    first = false;
    ++parts;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return parts == 4;
}

}  // namespace

bool is_loopback_origin(std::string_view origin) {
  const std::size_t scheme_end = origin.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return false;
  for (const char c : origin.substr(0, scheme_end)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  std::string_view authority = origin.substr(scheme_end + 3);
  std::string_view host = authority;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    // The brackets stay part of the host, since the colons inside are no port separator:
    // "[::1]:8080" splits into "[::1]" and ":8080".
    host = authority.substr(0, close + 1);
    authority.remove_prefix(close + 1);
  } else {
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    authority.remove_prefix(colon == std::string_view::npos ? authority.size() : colon);
  }
  // What may follow the host: nothing, or ":" and a port.
  if (!authority.empty() && (authority.front() != ':' || !all_digits(authority.substr(1)))) return false;
  const std::string lower = text::ascii_lower(host);
  // The whole host must match, so "localhost.example" and "localhost/" both fail.
  return lower == "localhost" || lower == "[::1]" || is_ipv4_loopback(lower);
}

}  // namespace marlix::plugin_core
