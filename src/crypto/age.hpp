#pragma once
// age v1 encryption (age-encryption.org/v1) to one X25519 recipient, binary form (not armoured). Decryption is
// left to the holder of the private key; the system never reads its own files back.
#include <string>
#include <string_view>

#include "crypto/bech32.hpp"
#include "support/result.hpp"

namespace marlix::crypto {

inline constexpr std::size_t kAgeChunkSize = 64 * 1024;

// The whole age file for `plaintext`, with a fresh file key, ephemeral key and nonce each call.
Result<std::string> age_encrypt_x25519(const X25519PublicKey& recipient, std::string_view plaintext);

// The same into `out`, whose memory is reused: a caller that rewrites a large file again and again keeps one
// buffer instead of mapping and unmapping megabytes each time.
Status age_encrypt_x25519_into(const X25519PublicKey& recipient, std::string_view plaintext, std::string& out);

}  // namespace marlix::crypto
