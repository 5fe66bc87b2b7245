#include "crypto/age.hpp"

#include <sodium.h>

#include <array>

#include "crypto/hkdf.hpp"
#include "crypto/sodium.hpp"
#include "support/base64.hpp"

namespace marlix::crypto {
namespace {

constexpr std::string_view kVersionLine = "age-encryption.org/v1";
constexpr std::string_view kX25519Label = "age-encryption.org/v1/X25519";

// age writes its header's Base64 without padding.
std::string base64_no_padding(ByteView bytes) {
  std::string out = base64::encode({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// Wipes the secrets of one encryption on every path out.
template <std::size_t N>
struct SecretBytes {
  std::array<std::uint8_t, N> bytes{};
  ~SecretBytes() { sodium_memzero(bytes.data(), bytes.size()); }
  std::uint8_t* data() { return bytes.data(); }
  std::size_t size() const { return N; }
  ByteView view() const { return {bytes.data(), N}; }
};

struct WipedBytes {
  Bytes bytes;
  ~WipedBytes() {
    if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
  }
};

}  // namespace

Result<std::string> age_encrypt_x25519(const X25519PublicKey& recipient, std::string_view plaintext) {
  std::string out;
  if (auto st = age_encrypt_x25519_into(recipient, plaintext, out); !st) return fail(st.error());
  return out;
}

Status age_encrypt_x25519_into(const X25519PublicKey& recipient, std::string_view plaintext, std::string& out) {
  out.clear();
  if (auto st = ensure_sodium(); !st) return fail(st.error());

  SecretBytes<16> file_key;
  randombytes_buf(file_key.data(), file_key.size());
  SecretBytes<crypto_scalarmult_curve25519_SCALARBYTES> ephemeral;
  randombytes_buf(ephemeral.data(), ephemeral.size());

  std::array<std::uint8_t, 32> share{};
  if (crypto_scalarmult_curve25519_base(share.data(), ephemeral.data()) != 0) {
    return fail("ephemeral share could not be computed");
  }
  SecretBytes<32> shared;
  // libsodium answers -1 for a low-order point (an all-zero shared secret), which age forbids.
  if (crypto_scalarmult_curve25519(shared.data(), ephemeral.data(), recipient.data()) != 0) {
    return fail("recipient is a low-order point");
  }

  std::array<std::uint8_t, 64> salt{};
  std::copy(share.begin(), share.end(), salt.begin());
  std::copy(recipient.begin(), recipient.end(), salt.begin() + 32);
  WipedBytes wrap_key{hkdf_sha256(shared.view(), salt, kX25519Label, 32)};

  std::array<std::uint8_t, 16 + crypto_aead_chacha20poly1305_ietf_ABYTES> body{};
  const std::array<std::uint8_t, crypto_aead_chacha20poly1305_ietf_NPUBBYTES> zero_nonce{};
  unsigned long long body_len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(body.data(), &body_len, file_key.data(), file_key.size(), nullptr, 0,
                                            nullptr, zero_nonce.data(), wrap_key.bytes.data());

  std::string header;
  header.reserve(200);
  header.append(kVersionLine).push_back('\n');
  header.append("-> X25519 ").append(base64_no_padding(share)).push_back('\n');
  header.append(base64_no_padding(body)).push_back('\n');
  header.append("---");
  WipedBytes mac_key{hkdf_sha256(file_key.view(), {}, "header", 32)};
  const Sha256Digest mac = hmac_sha256(mac_key.bytes, as_bytes(header));

  std::array<std::uint8_t, 16> nonce{};
  randombytes_buf(nonce.data(), nonce.size());
  WipedBytes payload_key{hkdf_sha256(file_key.view(), nonce, "payload", 32)};

  const std::size_t chunks = plaintext.empty() ? 1 : (plaintext.size() + kAgeChunkSize - 1) / kAgeChunkSize;
  out.reserve(header.size() + 48 + nonce.size() + plaintext.size() +
              chunks * crypto_aead_chacha20poly1305_ietf_ABYTES);
  out.append(header).push_back(' ');
  out.append(base64_no_padding(mac)).push_back('\n');
  out.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());

  std::array<std::uint8_t, crypto_aead_chacha20poly1305_ietf_NPUBBYTES> chunk_nonce{};
  for (std::size_t i = 0; i < chunks; ++i) {
    const std::size_t offset = i * kAgeChunkSize;
    const std::size_t len = std::min(kAgeChunkSize, plaintext.size() - offset);
    // 11-byte big-endian counter, then the last-chunk flag.
    std::uint64_t counter = i;
    for (int b = 10; b >= 0; --b) {
      chunk_nonce[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(counter & 0xff);
      counter >>= 8;
    }
    chunk_nonce[11] = i + 1 == chunks ? 1 : 0;
    const std::size_t at = out.size();
    out.resize(at + len + crypto_aead_chacha20poly1305_ietf_ABYTES);
    unsigned long long written = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(reinterpret_cast<std::uint8_t*>(out.data() + at), &written,
                                              reinterpret_cast<const std::uint8_t*>(plaintext.data() + offset), len,
                                              nullptr, 0, nullptr, chunk_nonce.data(), payload_key.bytes.data());
  }
  return ok();
}

}  // namespace marlix::crypto
