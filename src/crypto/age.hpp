#pragma once
// age v1 encryption (age-encryption.org/v1) to one X25519 recipient, binary form (not armoured). Decryption is
// left to the holder of the private key; the system never reads its own files back.
#include <array>
#include <cstdint>
#include <functional>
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

// One age file kept up to date while its plaintext grows at the end, so that a rewrite costs what changed. The
// header (file key, share, MAC, payload nonce) is made once. A chunk that is full and no longer the last is sealed
// once and never changes; only the open last chunk is encrypted again when the text grows.
//
// The last chunk is encrypted again under the same key and nonce. The plaintext only grows at its end, so every
// key-stream byte covers the same plaintext byte in each version (nothing about the text leaks), but two versions'
// tags share a one-time key: someone who keeps two versions of the file could forge that last chunk.
class AgeAppendStream {
 public:
  static constexpr std::size_t kTagSize = 16;
  static constexpr std::size_t kSealedChunkSize = kAgeChunkSize + kTagSize;

  static Result<AgeAppendStream> start(const X25519PublicKey& recipient);
  AgeAppendStream(AgeAppendStream&&) = default;
  AgeAppendStream& operator=(AgeAppendStream&&) = default;
  ~AgeAppendStream();

  // Brings the file to a plaintext of `size` bytes that extends every earlier one; `chunk(i)` answers its i-th
  // 64 KiB piece (shorter only for the last). Seals the chunks that filled and encrypts the new last one.
  void update(std::size_t size, const std::function<std::string_view(std::size_t)>& chunk);

  // The file: header, then the sealed chunks, then the last chunk.
  const std::string& header() const { return header_; }
  std::size_t sealed_count() const { return sealed_.size() / kSealedChunkSize; }
  std::string_view sealed(std::size_t from) const { return std::string_view(sealed_).substr(from * kSealedChunkSize); }
  const std::string& last_chunk() const { return last_; }
  std::size_t file_size() const { return header_.size() + sealed_.size() + last_.size(); }
  std::string whole() const { return header_ + sealed_ + last_; }

  // Chunk `index` of this file's payload into `out` (its plaintext and tag), flagged last or not.
  void encrypt_chunk(std::size_t index, std::string_view plain, bool last, std::string& out) const;

 private:
  AgeAppendStream() = default;

  std::string header_;  // ending with the payload nonce
  std::array<std::uint8_t, 32> payload_key_{};
  std::string sealed_;
  std::string last_;
};

}  // namespace marlix::crypto
