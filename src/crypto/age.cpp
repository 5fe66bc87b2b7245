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
  auto stream = AgeAppendStream::start(recipient);
  if (!stream) return fail(std::move(stream.error()));
  out.reserve(stream->header().size() + plaintext.size() +
              (plaintext.size() / kAgeChunkSize + 1) * AgeAppendStream::kTagSize);
  out.append(stream->header());
  // The whole text at once: seal chunk by chunk straight into `out`, the last one flagged.
  const std::size_t chunks = plaintext.empty() ? 1 : (plaintext.size() + kAgeChunkSize - 1) / kAgeChunkSize;
  std::string piece;
  for (std::size_t i = 0; i < chunks; ++i) {
    const std::size_t offset = i * kAgeChunkSize;
    stream->encrypt_chunk(i, plaintext.substr(offset, std::min(kAgeChunkSize, plaintext.size() - offset)),
                          i + 1 == chunks, piece);
    out.append(piece);
  }
  return ok();
}

Result<AgeAppendStream> AgeAppendStream::start(const X25519PublicKey& recipient) {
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

  AgeAppendStream stream;
  stream.header_ = std::move(header);
  stream.header_.push_back(' ');
  stream.header_.append(base64_no_padding(mac)).push_back('\n');
  stream.header_.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  std::copy_n(payload_key.bytes.begin(), stream.payload_key_.size(), stream.payload_key_.begin());
  return stream;
}

AgeAppendStream::~AgeAppendStream() {
  sodium_memzero(payload_key_.data(), payload_key_.size());
}

void AgeAppendStream::encrypt_chunk(std::size_t index, std::string_view plain, bool last, std::string& out) const {
  std::array<std::uint8_t, crypto_aead_chacha20poly1305_ietf_NPUBBYTES> chunk_nonce{};
  // 11-byte big-endian counter, then the last-chunk flag.
  std::uint64_t counter = index;
  for (int b = 10; b >= 0; --b) {
    chunk_nonce[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(counter & 0xff);
    counter >>= 8;
  }
  chunk_nonce[11] = last ? 1 : 0;
  out.resize(plain.size() + crypto_aead_chacha20poly1305_ietf_ABYTES);
  unsigned long long written = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(reinterpret_cast<std::uint8_t*>(out.data()), &written,
                                            reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size(), nullptr,
                                            0, nullptr, chunk_nonce.data(), payload_key_.data());
}

void AgeAppendStream::update(std::size_t size, const std::function<std::string_view(std::size_t)>& chunk) {
  const std::size_t chunks = size == 0 ? 1 : (size + kAgeChunkSize - 1) / kAgeChunkSize;
  std::string piece;
  for (std::size_t i = sealed_count(); i + 1 < chunks; ++i) {
    encrypt_chunk(i, chunk(i), false, piece);
    sealed_.append(piece);
  }
  const std::size_t last = chunks - 1;
  encrypt_chunk(last, size == 0 ? std::string_view() : chunk(last).substr(0, size - last * kAgeChunkSize), true, last_);
}

}  // namespace marlix::crypto
