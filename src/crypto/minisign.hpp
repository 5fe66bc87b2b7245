#pragma once
// Verification of minisign signatures (Ed25519; "Ed" over the data, "ED" over its BLAKE2b-512 hash) and of the
// trusted comment they carry. Nothing is ever trusted on a failed check.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace marlix::crypto {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 hash of the data
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};  // over signature ‖ trusted comment
};

// Accepts the public-key file text, its base64 form (as the build setting holds it), or the bare key line.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);
// Accepts the .sig file text or its base64 form (as an update manifest carries it).
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// Checks the key id, the signature over `data` and the global signature over the trusted comment.
Status verify_minisign(std::string_view data, const MinisignSignature& sig, const MinisignPublicKey& key);
Status verify_minisign(std::string_view data, std::string_view signature_text, const MinisignPublicKey& key);

}  // namespace marlix::crypto
