#pragma once
// The asset scheme's addresses: a local absolute path as "/{segment}/{segment}…" with each segment
// percent-encoded (as the page's encodeURIComponent writes it), and the byte ranges a video element asks for.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace marlix::shell {

inline constexpr std::string_view kAssetOrigin = "marlix-asset://localhost";

// "/home/u/a b.png" -> "/home/u/a%20b.png"
std::string encode_asset_path(const std::filesystem::path& path);
// The path part of an address (query and fragment ignored) back to an absolute local path; fails on anything but
// an absolute path, on broken escapes and on NUL.
Result<std::filesystem::path> decode_asset_path(std::string_view url_path);

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
  std::uint64_t length() const { return last - first + 1; }
};

struct RangeRequest {
  enum class Kind { Whole, Part, Unsatisfiable };
  Kind kind = Kind::Whole;
  ByteRange range;
};

// One "Range: bytes=…" header against a file of `size` bytes. Absent, malformed or multi-range headers ask for the
// whole file; a range that starts past the end cannot be satisfied. `max_part` caps a part's length, which HTTP
// allows (the reply's Content-Range tells what was sent).
RangeRequest parse_range_header(std::optional<std::string_view> header, std::uint64_t size, std::uint64_t max_part);

std::string content_range_value(const ByteRange& range, std::uint64_t size);

}  // namespace marlix::shell
