#pragma once
// Bech32 (BIP 173; not Bech32m) and the age X25519 recipient text built on it.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace marlix::crypto {

struct Bech32Text {
  std::string hrp;                 // lower case
  std::vector<std::uint8_t> data;  // 8-bit bytes, the 5-bit groups already regrouped
};

// The whole text is one case; the checksum is checked over its lower-case form; the last 5-bit group may carry
// fewer than 5 padding bits, all zero. Errors are short English texts naming the fault.
Result<Bech32Text> bech32_decode(std::string_view text);

// Lower-case Bech32 of `hrp` (lower case) and 8-bit `data`.
std::string bech32_encode(std::string_view hrp, const std::vector<std::uint8_t>& data);

using X25519PublicKey = std::array<std::uint8_t, 32>;

// "age1" + 58 Bech32 characters carrying 32 bytes.
Result<X25519PublicKey> parse_age_x25519_recipient(std::string_view text);
std::string age_x25519_recipient_text(const X25519PublicKey& key);

}  // namespace marlix::crypto
