/*
 * Percent-encodes file paths for use in URLs, turns URL paths back into file paths, and works out
 * which bytes a Range header asks for. The range parser ends in the default request for a header
 * that is absent or not understood, in a part, or in unsatisfiable. Both ends of a range are
 * inclusive, as the Content-Range text needs.
 */
#include "shell/common/asset_paths.hpp"

#include <charconv>

#include "support/percent_encoding.hpp"

namespace marlix::shell {
namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '!' || c == '~' || c == '*' || c == '\'' || c == '(' || c == ')';
}

// Signs, spaces, trailing text ("12x") and values beyond 64 bits all give nullopt.
std::optional<std::uint64_t> read_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string encode_asset_path(const std::filesystem::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Bytes must be unsigned here: a negative char would index before kHex. A space (0x20) becomes
  // %20.
  for (const unsigned char c : path.string()) {
    if (c == '/' || unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Result<std::filesystem::path> decode_asset_path(std::string_view url_path) {
  // Cut before decoding, so an encoded %3F or %23 stays part of the file name.
  url_path = url_path.substr(0, url_path.find_first_of("?#"));
  std::optional<std::string> decoded = text::percent_decoded(url_path);
  if (!decoded) return fail("invalid asset address");
  const std::string& out = *decoded;
  // Checked after decoding, since %00 becomes a NUL only then.
  if (out.empty() || out.front() != '/' || out.find('\0') != std::string::npos) return fail("invalid asset address");
  return std::filesystem::path(out);
}

RangeRequest parse_range_header(std::optional<std::string_view> header, std::uint64_t size, std::uint64_t max_part) {
  RangeRequest whole;
  if (!header) return whole;
  std::string_view h = *header;
  while (!h.empty() && h.front() == ' ') h.remove_prefix(1);
  if (!h.starts_with("bytes=")) return whole;
  h.remove_prefix(6);
  if (h.find(',') != std::string_view::npos) return whole;
  const auto dash = h.find('-');
  if (dash == std::string_view::npos) return whole;
  const auto first_text = h.substr(0, dash);
  const auto last_text = h.substr(dash + 1);
  ByteRange r;
  if (first_text.empty()) {
    const auto suffix = read_number(last_text);
    if (!suffix) return whole;
    if (*suffix == 0 || size == 0) return {RangeRequest::Kind::Unsatisfiable, {}};
    // "bytes=-500" of 2000 bytes gives 1500-1999; a suffix longer than the file gives all of it.
    r.first = *suffix >= size ? 0 : size - *suffix;
    r.last = size - 1;
  } else {
    const auto first = read_number(first_text);
    if (!first) return whole;
    const auto last = last_text.empty() ? std::optional<std::uint64_t>(UINT64_MAX) : read_number(last_text);
    if (!last || *last < *first) return whole;
    // Also catches size 0, so size - 1 below cannot wrap.
    if (*first >= size) return {RangeRequest::Kind::Unsatisfiable, {}};
    r.first = *first;
    r.last = std::min(*last, size - 1);
  }
  // Zero means no cap. With a cap of 100, 0-999 shrinks to 0-99.
  if (max_part > 0 && r.length() > max_part) r.last = r.first + max_part - 1;
  return {RangeRequest::Kind::Part, r};
}

std::string content_range_value(const ByteRange& range, std::uint64_t size) {
  return "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" + std::to_string(size);
}

}  // namespace marlix::shell
