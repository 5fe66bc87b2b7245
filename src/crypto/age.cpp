/*
 * Encrypts text to one X25519 recipient in the age format, either in one pass or as a stream whose
 * plaintext grows at its end. Both begin with start, which draws a file key, wraps it for the
 * recipient and derives the payload key that every chunk is encrypted under. The one-pass form
 * numbers its chunks and flags the last; update instead appends filled chunks to the sealed part
 * and keeps the last one open. shared_prefix and bytes_from then give a caller the part of the
 * file that differs from an earlier version.
 */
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
  // sodium_memzero rather than memset, which the compiler may drop for memory about to go out of
  // scope.
  ~SecretBytes() { sodium_memzero(bytes.data(), bytes.size()); }
  std::uint8_t* data() { return bytes.data(); }
  std::size_t size() const { return N; }
  ByteView view() const { return {bytes.data(), N}; }
};

// The same for derived keys of run-time size, which hkdf_sha256 returns by value.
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
  // Cleared before anything can fail, so a failed start leaves an empty text and not the previous
  // file.
  out.clear();
  auto stream = AgeAppendStream::start(recipient);
  if (!stream) return fail(std::move(stream.error()));
  // One tag per chunk. A length that is an exact multiple of the chunk size, such as 65536,
  // reserves one tag too many, which costs 16 bytes and spares a reallocation.
  out.reserve(stream->header().size() + plaintext.size() +
              (plaintext.size() / kAgeChunkSize + 1) * AgeAppendStream::kTagSize);
  out.append(stream->header());
  // The whole text at once: seal chunk by chunk straight into `out`, the last one flagged.
  const std::size_t chunks = plaintext.empty() ? 1 : (plaintext.size() + kAgeChunkSize - 1) / kAgeChunkSize;
  std::string piece;
  // Empty text still runs once, giving a lone tag flagged last. 65536 bytes make one chunk; 65537
  // make two, the second holding a single byte.
  for (std::size_t i = 0; i < chunks; ++i) {
    const std::size_t offset = i * kAgeChunkSize;
    stream->encrypt_chunk(i, plaintext.substr(offset, std::min(kAgeChunkSize, plaintext.size() - offset)),
                          i + 1 == chunks, piece);
    out.append(piece);
  }
  return ok();
}

Result<AgeAppendStream> AgeAppendStream::start(const X25519PublicKey& recipient) {
  // libsodium has to be initialised before its random generator and the calls below are used.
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

  // The salt is the share followed by the recipient, which ties the wrap key to both. The reader
  // rebuilds it in this order, so swapping the halves would make the file key impossible to
  // unwrap.
  std::array<std::uint8_t, 64> salt{};
  std::copy(share.begin(), share.end(), salt.begin());
  std::copy(recipient.begin(), recipient.end(), salt.begin() + 32);
  WipedBytes wrap_key{hkdf_sha256(shared.view(), salt, kX25519Label, 32)};

  std::array<std::uint8_t, 16 + crypto_aead_chacha20poly1305_ietf_ABYTES> body{};
  // A fixed nonce works here because the wrap key comes from a fresh ephemeral key and encrypts
  // this one message.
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
  // The MAC covers the header up to and including "---". The space and the MAC text are appended
  // only afterwards, so they must stay out of the string at this point.
  WipedBytes mac_key{hkdf_sha256(file_key.view(), {}, "header", 32)};
  const Sha256Digest mac = hmac_sha256(mac_key.bytes, as_bytes(header));

  // This nonce is stored in clear as 16 raw bytes after the MAC line, since the reader needs it to
  // derive the payload key.
  std::array<std::uint8_t, 16> nonce{};
  randombytes_buf(nonce.data(), nonce.size());
  WipedBytes payload_key{hkdf_sha256(file_key.view(), nonce, "payload", 32)};

  AgeAppendStream stream;
  stream.header_ = std::move(header);
  stream.header_.push_back(' ');
  stream.header_.append(base64_no_padding(mac)).push_back('\n');
  stream.header_.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  // The stream needs its own copy, as payload_key is wiped when this function returns.
  std::copy_n(payload_key.bytes.begin(), stream.payload_key_.size(), stream.payload_key_.begin());
  return stream;
}

// A defaulted move copies both arrays, so a moved-from stream still holds the secrets and wipes
// them here.
AgeAppendStream::~AgeAppendStream() {
  sodium_memzero(payload_key_.data(), payload_key_.size());
  sodium_memzero(open_mac_.data(), open_mac_.size());
}

namespace {

using ChunkNonce = std::array<std::uint8_t, crypto_aead_chacha20poly1305_ietf_NPUBBYTES>;

// 11-byte big-endian counter, then the last-chunk flag.
ChunkNonce chunk_nonce(std::size_t index, bool last) {
  ChunkNonce nonce{};
  std::uint64_t counter = index;
  // Index 258 puts 1 in byte 9 and 2 in byte 10. Bytes 0 to 2 stay zero, because the 64-bit
  // counter fills only eight of the eleven.
  for (int b = 10; b >= 0; --b) {
    nonce[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(counter & 0xff);
    counter >>= 8;
  }
  nonce[11] = last ? 1 : 0;
  return nonce;
}

static_assert(sizeof(crypto_onetimeauth_poly1305_state) == 256, "the open chunk keeps the MAC state as 256 bytes");
static_assert(alignof(crypto_onetimeauth_poly1305_state) <= 16, "and aligned to 16");

crypto_onetimeauth_poly1305_state* as_mac_state(std::array<unsigned char, 256>& bytes) {
  return reinterpret_cast<crypto_onetimeauth_poly1305_state*>(bytes.data());
}

}  // namespace

// Replaces the content of `out` with the ciphertext and its tag, so one buffer can serve chunk
// after chunk. `plain` must not point into `out`, which may move when resized.
void AgeAppendStream::encrypt_chunk(std::size_t index, std::string_view plain, bool last, std::string& out) const {
  const ChunkNonce nonce = chunk_nonce(index, last);
  out.resize(plain.size() + crypto_aead_chacha20poly1305_ietf_ABYTES);
  unsigned long long written = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(reinterpret_cast<std::uint8_t*>(out.data()), &written,
                                            reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size(), nullptr,
                                            0, nullptr, nonce.data(), payload_key_.data());
}

// The construction of crypto_aead_chacha20poly1305_ietf_encrypt taken apart (RFC 8439 without associated data):
// the MAC key is the first key-stream block, the text is encrypted from block 1 on, and the MAC runs over the
// ciphertext, its padding to 16 bytes and the two lengths. Kept open, the MAC takes each new byte once.
void AgeAppendStream::open_chunk(std::size_t index) {
  const ChunkNonce nonce = chunk_nonce(index, true);
  // Poly1305 takes the first 32 bytes of this block as its one-time key; the rest goes unused.
  SecretBytes<64> block0;
  crypto_stream_chacha20_ietf(block0.data(), block0.size(), nonce.data(), payload_key_.data());
  crypto_onetimeauth_poly1305_init(as_mac_state(open_mac_), block0.data());
  open_ = true;
  open_index_ = index;
  open_length_ = 0;
  last_.clear();
}

// `plain` is the chunk's whole plaintext so far, not just the new bytes, and must start with what
// earlier calls gave. The old tag is overwritten by new ciphertext or by the new tag.
void AgeAppendStream::extend_open_chunk(std::string_view plain) {
  const ChunkNonce nonce = chunk_nonce(open_index_, true);
  const std::size_t from = open_length_;
  const std::size_t to = plain.size();
  last_.resize(to + kTagSize);
  auto* out = reinterpret_cast<unsigned char*>(last_.data());
  // The key stream goes by 64-byte blocks: the block the new bytes start in is encrypted again, into the same bytes.
  const std::size_t block_start = from - from % 64;
  // Growing from 100 to 150 bytes starts again at byte 64 with block counter 2. Bytes 64 to 99
  // come out as before, and the MAC below takes only bytes 100 to 149.
  if (to > block_start) {
    crypto_stream_chacha20_ietf_xor_ic(
        out + block_start, reinterpret_cast<const unsigned char*>(plain.data()) + block_start, to - block_start,
        nonce.data(), static_cast<std::uint32_t>(1 + block_start / 64), payload_key_.data());
  }
  crypto_onetimeauth_poly1305_update(as_mac_state(open_mac_), out + from, to - from);
  open_length_ = to;

  // Finishing uses up a MAC state, so the padding, lengths and tag go through a copy and the
  // running state can take more ciphertext later.
  alignas(16) std::array<unsigned char, 256> finishing = open_mac_;
  static constexpr std::array<unsigned char, 16> kZeros{};
  std::array<unsigned char, 16> lengths{};
  std::uint64_t n = to;  // the associated data's length (0) first, then the ciphertext's, little-endian
  for (std::size_t b = 8; b < 16; ++b, n >>= 8) lengths[b] = static_cast<unsigned char>(n & 0xff);
  // 150 bytes need 10 zeros to reach a multiple of 16; 160 need none.
  crypto_onetimeauth_poly1305_update(as_mac_state(finishing), kZeros.data(), (16 - to % 16) % 16);
  crypto_onetimeauth_poly1305_update(as_mac_state(finishing), lengths.data(), lengths.size());
  crypto_onetimeauth_poly1305_final(as_mac_state(finishing), out + to);
  sodium_memzero(finishing.data(), finishing.size());
}

void AgeAppendStream::update(std::size_t size, const std::function<std::string_view(std::size_t)>& chunk) {
  const std::size_t chunks = size == 0 ? 1 : (size + kAgeChunkSize - 1) / kAgeChunkSize;
  std::string piece;
  // Going from 70000 to 200000 bytes, chunk 0 is already sealed, chunks 1 and 2 are sealed now,
  // and chunk 3 opens with 3392 bytes. Chunk 1 was open before, so its plaintext must still be
  // available from `chunk`.
  for (std::size_t i = sealed_count(); i + 1 < chunks; ++i) {
    encrypt_chunk(i, chunk(i), false, piece);
    sealed_.append(piece);
  }
  const std::size_t last = chunks - 1;
  // A chunk of exactly 65536 bytes stays open until one more byte arrives, because only then is it
  // known not to be the last.
  if (!open_ || open_index_ != last) open_chunk(last);
  extend_open_chunk(size == 0 ? std::string_view() : chunk(last).substr(0, size - last * kAgeChunkSize));
}

std::size_t AgeAppendStream::shared_prefix(const Version& earlier) const {
  // A chunk that was last then and is sealed now was encrypted anew under the other flag.
  const std::size_t sealed_end = header_.size() + earlier.sealed * kSealedChunkSize;
  // If one chunk was sealed then and three are now, the files share the header and 65552 bytes.
  if (earlier.sealed != sealed_count()) return sealed_end;
  // Only ciphertext counts as shared. The tag after it is left out, even when both lengths are
  // equal.
  return sealed_end + std::min(earlier.open_length, open_length_);
}

std::array<std::string_view, 3> AgeAppendStream::bytes_from(std::size_t offset) const {
  std::array<std::string_view, 3> out{header_, sealed_, last_};
  // With a 200-byte header, offset 250 empties the first part and drops 50 bytes from the second.
  // An offset past the end empties all three. The views point into this stream's strings, so they
  // must be used before the next update.
  for (auto& part : out) {
    const std::size_t skip = std::min(offset, part.size());
    part.remove_prefix(skip);
    offset -= skip;
  }
  return out;
}

}  // namespace marlix::crypto
