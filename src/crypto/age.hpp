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

inline constexpr std::size_t kAgeChunkSize = std::size_t{64} * 1024;

// The whole age file for `plaintext`, with a fresh file key, ephemeral key and nonce each call.
Result<std::string> age_encrypt_x25519(const X25519PublicKey& recipient, std::string_view plaintext);

// The same into `out`, whose memory is reused: a caller that rewrites a large file again and again keeps one
// buffer instead of mapping and unmapping megabytes each time.
Status age_encrypt_x25519_into(const X25519PublicKey& recipient, std::string_view plaintext, std::string& out);

// One age file kept up to date while its plaintext grows at the end, so that a rewrite costs what changed. The
// header (file key, share, MAC, payload nonce) is made once. A chunk that is full and no longer the last is sealed
// once and never changes; the open last chunk is extended: only its new bytes are encrypted, and its tag is
// finished anew from the running MAC of the bytes before them.
//
// Successive versions of the last chunk are encrypted under the same key and nonce. The plaintext only grows at
// its end, so every key-stream byte covers the same plaintext byte in each version (nothing about the text leaks,
// and the ciphertext before the new bytes is the same in every version), but two versions' tags share a one-time
// key: someone who keeps two versions of the file could forge that last chunk. That gives nothing away: anyone who
// has the recipient, which is no secret, can write a whole valid file of their own.
class AgeAppendStream {
 public:
  static constexpr std::size_t kTagSize = 16;
  static constexpr std::size_t kSealedChunkSize = kAgeChunkSize + kTagSize;

  // Where the stream stood at some point: how many chunks were sealed, and the plaintext length of the last.
  struct Version {
    std::size_t sealed = 0;
    std::size_t open_length = 0;
  };

  static Result<AgeAppendStream> start(const X25519PublicKey& recipient);
  AgeAppendStream(AgeAppendStream&&) = default;
  AgeAppendStream& operator=(AgeAppendStream&&) = default;
  ~AgeAppendStream();

  // Brings the file to a plaintext of `size` bytes that extends every earlier one; `chunk(i)` answers its i-th
  // 64 KiB piece (shorter only for the last). Seals the chunks that filled and extends the last one.
  void update(std::size_t size, const std::function<std::string_view(std::size_t)>& chunk);

  // The file: header, then the sealed chunks, then the last chunk.
  const std::string& header() const { return header_; }
  std::size_t sealed_count() const { return sealed_.size() / kSealedChunkSize; }
  std::string_view sealed(std::size_t from) const { return std::string_view(sealed_).substr(from * kSealedChunkSize); }
  const std::string& last_chunk() const { return last_; }
  std::size_t file_size() const { return header_.size() + sealed_.size() + last_.size(); }
  std::string whole() const { return header_ + sealed_ + last_; }

  Version version() const { return {sealed_count(), open_length_}; }
  // How many bytes at the start of the file the file of an `earlier` version of this stream has in common with
  // it: a file of that version needs only the bytes from there on to become this one (it is never longer).
  std::size_t shared_prefix(const Version& earlier) const;
  // The file's bytes from `offset` on, in its three parts (some of them empty).
  std::array<std::string_view, 3> bytes_from(std::size_t offset) const;

  // Chunk `index` of this file's payload into `out` (its plaintext and tag), flagged last or not.
  void encrypt_chunk(std::size_t index, std::string_view plain, bool last, std::string& out) const;

 private:
  AgeAppendStream() = default;
  void open_chunk(std::size_t index);
  void extend_open_chunk(std::string_view plain);

  std::string header_;  // ending with the payload nonce
  std::array<std::uint8_t, 32> payload_key_{};
  std::string sealed_;
  // The last chunk: its ciphertext and tag, its index, its plaintext length, and the MAC state over its
  // ciphertext so far (libsodium's Poly1305 state, kept as bytes so that the header does not need sodium.h).
  std::string last_;
  bool open_ = false;
  std::size_t open_index_ = 0;
  std::size_t open_length_ = 0;
  alignas(16) std::array<unsigned char, 256> open_mac_{};
};

}  // namespace marlix::crypto
