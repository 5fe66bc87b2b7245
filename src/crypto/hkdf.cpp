/*
 * Computes HMAC-SHA-256 and derives keys with HKDF: the input key is condensed under the salt by
 * one HMAC, then expanded by a chain of further ones.
 */
#include "crypto/hkdf.hpp"

#include <sodium.h>

#include <algorithm>
#include <stdexcept>

namespace marlix::crypto {

namespace {
// libsodium declares its pointers non-null even for zero lengths, and an empty span may hold none.
const unsigned char* never_null(ByteView bytes) {
  static constexpr unsigned char kNothing = 0;
  return bytes.empty() ? &kNothing : bytes.data();
}
}  // namespace

Sha256Digest hmac_sha256(ByteView key, ByteView message) {
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, never_null(key), key.size());
  crypto_auth_hmacsha256_update(&state, never_null(message), message.size());
  Sha256Digest out{};
  crypto_auth_hmacsha256_final(&state, out.data());
  // The state is derived from the key, so it is wiped like one.
  sodium_memzero(&state, sizeof state);
  return out;
}

Bytes hkdf_sha256(ByteView ikm, ByteView salt, std::string_view info, std::size_t length) {
  // The block counter is a single byte starting at 1, which allows at most 255 blocks of 32 bytes,
  // 8160 in all.
  if (length > std::size_t{255} * 32) throw std::length_error("HKDF output too long");
  // HMAC pads its key with zeros, so an empty salt already equals 32 zero bytes.
  Sha256Digest prk = hmac_sha256(salt, ikm);
  Bytes out;
  out.reserve(length);
  Sha256Digest block{};
  // Zero for the first round, which has no previous block to feed in; 32 from then on.
  std::size_t block_len = 0;
  for (std::uint8_t counter = 1; out.size() < length; ++counter) {
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, prk.data(), prk.size());
    crypto_auth_hmacsha256_update(&state, block.data(), block_len);
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const std::uint8_t*>(info.data()), info.size());
    crypto_auth_hmacsha256_update(&state, &counter, 1);
    crypto_auth_hmacsha256_final(&state, block.data());
    block_len = block.size();
    // A length of 40 takes 32 bytes from the first block and 8 from the second.
    const std::size_t take = std::min(block.size(), length - out.size());
    out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(take));
  }
  sodium_memzero(prk.data(), prk.size());
  sodium_memzero(block.data(), block.size());
  // The result is key material as well; wiping it is left to the caller.
  return out;
}

}  // namespace marlix::crypto
