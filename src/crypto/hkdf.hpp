#pragma once
// HMAC-SHA-256 and HKDF-SHA-256 (RFC 5869). libsodium 1.0.18 has no HKDF of its own; both age and minisign-style
// key handling need it over keys and salts of any length, the empty salt included.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace marlix::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Sha256Digest = std::array<std::uint8_t, 32>;

inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

Sha256Digest hmac_sha256(ByteView key, ByteView message);

// `length` ≤ 255 × 32. An empty salt acts as 32 zero bytes, as the RFC says.
Bytes hkdf_sha256(ByteView ikm, ByteView salt, std::string_view info, std::size_t length);

}  // namespace marlix::crypto
