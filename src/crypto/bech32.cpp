/*
 * Converts bytes to Bech32 text and back, and handles age recipients on top of that. Both
 * directions regroup bits through an accumulator and run polymod over the expanded prefix and the
 * 5-bit groups: the encoder to make the checksum, the decoder to test it. The recipient functions
 * fix the prefix to "age" and the key to 32 bytes.
 */
#include "crypto/bech32.hpp"

#include <algorithm>

namespace marlix::crypto {
namespace {

// A character's position is its 5-bit value: q is 0 and l is 31.
constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr std::size_t kChecksumLength = 6;
constexpr std::size_t kMaxLength = 90;  // BIP 173's limit

// Keeps a 30-bit remainder. The five bits pushed out at the top on each step select which
// generator constants are mixed back in.
std::uint32_t polymod(const std::vector<std::uint8_t>& values) {
  static constexpr std::uint32_t kGenerator[] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  std::uint32_t chk = 1;
  for (const std::uint8_t v : values) {
    const std::uint32_t top = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ v;
    for (int i = 0; i < 5; ++i) {
      if ((top >> i) & 1) chk ^= kGenerator[i];
    }
  }
  return chk;
}

// Mixes the prefix into the checksum as high bits, a zero, then low bits: "age" gives 3, 3, 3, 0,
// 1, 7, 5.
std::vector<std::uint8_t> expanded_hrp(std::string_view hrp) {
  std::vector<std::uint8_t> out;
  out.reserve(hrp.size() * 2 + 1);
  for (const char c : hrp) out.push_back(static_cast<std::uint8_t>(static_cast<unsigned char>(c) >> 5));
  out.push_back(0);
  for (const char c : hrp) out.push_back(static_cast<std::uint8_t>(static_cast<unsigned char>(c) & 31));
  return out;
}

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

Result<Bech32Text> bech32_decode(std::string_view text) {
  if (text.size() > kMaxLength) return fail("text too long");
  bool has_lower = false;
  bool has_upper = false;
  for (const char c : text) {
    if (c < 33 || c > 126) return fail("invalid character");
    has_lower |= c >= 'a' && c <= 'z';
    has_upper |= c >= 'A' && c <= 'Z';
  }
  if (has_lower && has_upper) return fail("mixed case");
  // The last '1' is the separator: the data alphabet has no '1', while the prefix may contain one.
  const std::size_t sep = text.rfind('1');
  if (sep == std::string_view::npos) return fail("missing separator");
  if (sep == 0) return fail("empty human-readable part");
  if (text.size() - sep - 1 < kChecksumLength) return fail("too short checksum");

  Bech32Text out;
  out.hrp.reserve(sep);
  for (std::size_t i = 0; i < sep; ++i) out.hrp.push_back(lower(text[i]));

  std::vector<std::uint8_t> groups;
  groups.reserve(text.size() - sep - 1);
  for (std::size_t i = sep + 1; i < text.size(); ++i) {
    const std::size_t v = kCharset.find(lower(text[i]));
    if (v == std::string_view::npos) return fail("invalid character in data part");
    groups.push_back(static_cast<std::uint8_t>(v));
  }

  std::vector<std::uint8_t> check = expanded_hrp(out.hrp);
  check.insert(check.end(), groups.begin(), groups.end());
  // The encoder folds a 1 into its checksum, so an intact text leaves exactly 1 here.
  if (polymod(check) != 1) return fail("invalid checksum");

  groups.resize(groups.size() - kChecksumLength);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const std::uint8_t g : groups) {
    // Old bits are never cleared; they move up and out, and only the lowest `bits` bits are still
    // pending.
    acc = (acc << 5) | g;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.data.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  // A 32-byte key takes 52 groups, 260 bits, leaving 4 bits of padding. Five or more left over
  // would mean a whole surplus group.
  if (bits >= 5) return fail("invalid padding");
  if ((acc & ((1u << bits) - 1)) != 0) return fail("non-zero padding");
  return out;
}

std::string bech32_encode(std::string_view hrp, const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> groups;
  std::uint32_t acc = 0;
  int bits = 0;
  for (const std::uint8_t b : data) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      groups.push_back(static_cast<std::uint8_t>((acc >> bits) & 31));
    }
  }
  // After 32 bytes one bit is left, shifted up by 4 so that the padding zeros come below it.
  if (bits > 0) groups.push_back(static_cast<std::uint8_t>((acc << (5 - bits)) & 31));
  std::vector<std::uint8_t> check = expanded_hrp(hrp);
  check.insert(check.end(), groups.begin(), groups.end());
  // Six zero groups hold the checksum's place while the remainder is computed; its 30 bits are
  // then written highest group first.
  check.insert(check.end(), kChecksumLength, 0);
  const std::uint32_t mod = polymod(check) ^ 1;
  std::string out(hrp);
  out.push_back('1');
  for (const std::uint8_t g : groups) out.push_back(kCharset[g]);
  for (std::size_t i = 0; i < kChecksumLength; ++i) out.push_back(kCharset[(mod >> (5 * (5 - i))) & 31]);
  return out;
}

std::string age_x25519_recipient_text(const X25519PublicKey& key) {
  return bech32_encode("age", std::vector<std::uint8_t>(key.begin(), key.end()));
}

Result<X25519PublicKey> parse_age_x25519_recipient(std::string_view text) {
  if (text.empty()) return fail("empty recipient");
  auto decoded = bech32_decode(text);
  if (!decoded) return fail(std::move(decoded.error()));
  if (decoded->hrp != "age") return fail("not an age recipient (prefix \"" + decoded->hrp + "\")");
  // Must come before the copy below, which writes as many bytes as were decoded into a fixed
  // 32-byte array.
  if (decoded->data.size() != 32) {
    return fail("recipient carries " + std::to_string(decoded->data.size()) + " bytes, expected 32");
  }
  X25519PublicKey key{};
  std::copy(decoded->data.begin(), decoded->data.end(), key.begin());
  return key;
}

}  // namespace marlix::crypto
