// age files as Debian's `age` reads them: the byte layout, chunking at 64 KiB, the header MAC.
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "age_cli.hpp"
#include "crypto/age.hpp"
#include "temp_dir.hpp"

namespace marlix::crypto {
namespace {

class AgeEncrypt : public ::testing::Test {
 protected:
  AgeEncrypt() : id(testing::make_age_identity(dir.path())), key(*parse_age_x25519_recipient(id.recipient)) {}

  testing::ProgramResult decrypt(const std::string& encrypted) {
    const auto file = dir.path() / "file.age";
    testing::write_text_file(file, encrypted);
    return testing::age_decrypt(id, file);
  }

  testing::TempDir dir;
  testing::AgeIdentity id;
  X25519PublicKey key;
};

TEST_F(AgeEncrypt, DecryptsWithAgeAtEveryChunkBoundary) {
  // Empty, short, one byte either side of a chunk, exact multiples (no extra empty chunk), and a ragged tail.
  for (const std::size_t size : {0, 11, 65535, 65536, 65537, 131072, 200000}) {
    std::string plain(size, '\0');
    randombytes_buf(plain.data(), plain.size());
    const auto encrypted = age_encrypt_x25519(key, plain);
    ASSERT_TRUE(encrypted) << encrypted.error();
    const std::size_t chunks = size == 0 ? 1 : (size + kAgeChunkSize - 1) / kAgeChunkSize;
    const auto body = encrypted->find("\n---");
    ASSERT_NE(body, std::string::npos);
    const std::size_t header_size = encrypted->find('\n', body + 1) + 1;
    EXPECT_EQ(encrypted->size(), header_size + 16 + size + chunks * 16) << size;
    const auto r = decrypt(*encrypted);
    ASSERT_EQ(r.exit_code, 0) << size << ": " << r.err;
    EXPECT_TRUE(r.out == plain) << "plaintext of " << size << " bytes differs";
  }
}

// A growing text: after each update the file is one whole age file of the text so far, across chunk boundaries
// (an exact multiple, one byte over, several chunks in one step), and sealed chunks never change.
TEST_F(AgeEncrypt, AnAppendStreamDecryptsWholeAfterEveryUpdate) {
  auto stream = AgeAppendStream::start(key);
  ASSERT_TRUE(stream) << stream.error();
  std::string plain(300000, '\0');
  randombytes_buf(plain.data(), plain.size());
  std::string sealed_before;
  for (const std::size_t size : {0, 11, 65535, 65536, 65537, 131072, 131073, 299999, 300000}) {
    SCOPED_TRACE(size);
    stream->update(size,
                   [&](std::size_t i) { return std::string_view(plain).substr(i * kAgeChunkSize, kAgeChunkSize); });
    const std::string file = stream->whole();
    EXPECT_EQ(file.size(), stream->file_size());
    EXPECT_EQ(std::string(stream->sealed(0)).compare(0, sealed_before.size(), sealed_before), 0);
    sealed_before = std::string(stream->sealed(0));
    const auto r = decrypt(file);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out == plain.substr(0, size)) << "plaintext differs";
  }
}

// The last chunk grows by its new bytes only: after every step (across the 16-byte blocks of the MAC and the
// 64-byte blocks of the key stream, a step of nothing, chunk boundaries, jumps over several chunks) its bytes are
// those of the chunk encrypted whole. And a file of any earlier version, given the bytes from the shared prefix on,
// becomes the file of the current one, which is how the log's spare file is brought up to date.
TEST_F(AgeEncrypt, AnAppendStreamGrowsByItsNewBytesIntoTheWholeEncryption) {
  auto stream = AgeAppendStream::start(key);
  ASSERT_TRUE(stream) << stream.error();
  std::string plain(400000, '\0');
  randombytes_buf(plain.data(), plain.size());
  auto chunk = [&](std::size_t i) { return std::string_view(plain).substr(i * kAgeChunkSize, kAgeChunkSize); };
  // A size twice in a row is a step of nothing; 65536, 131072 and 327680 end exactly on a chunk.
  const std::vector<std::size_t> sizes = {1,     15,    16,     32,     49,     49,     64,     127,
                                          191,   256,   257,    320,    448,    65535,  65536,  65536,
                                          65537, 65600, 131072, 131073, 200000, 200064, 327680, 400000};
  struct Kept {
    AgeAppendStream::Version version;
    std::string file;
  };
  std::vector<Kept> kept;
  for (const std::size_t size : sizes) {
    SCOPED_TRACE("size " + std::to_string(size));
    stream->update(size, chunk);
    const std::size_t last = stream->sealed_count();
    std::string whole_chunk;
    stream->encrypt_chunk(last, std::string_view(plain).substr(last * kAgeChunkSize, size - last * kAgeChunkSize), true,
                          whole_chunk);
    ASSERT_TRUE(stream->last_chunk() == whole_chunk) << "the grown last chunk differs from the chunk encrypted whole";
    const std::string file = stream->whole();
    for (const auto& earlier : kept) {
      const std::size_t from = stream->shared_prefix(earlier.version);
      ASSERT_LE(from, earlier.file.size());
      std::string patched = earlier.file.substr(0, from);
      for (const auto part : stream->bytes_from(from)) patched.append(part);
      ASSERT_TRUE(patched == file) << "from the version at " << earlier.file.size() << " bytes";
    }
    kept.push_back({stream->version(), file});
  }
  const auto r = decrypt(kept.back().file);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out == plain);
}

TEST_F(AgeEncrypt, WritesTheBinaryHeaderWithOneX25519Stanza) {
  const auto a = age_encrypt_x25519(key, "same text");
  const auto b = age_encrypt_x25519(key, "same text");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);  // fresh file key, share and nonce each time
  const std::string prefix = "age-encryption.org/v1\n-> X25519 ";
  ASSERT_EQ(a->substr(0, prefix.size()), prefix);
  // share (43), body (43), "--- " + MAC (43): each line of unpadded base64
  const std::size_t share_end = a->find('\n', prefix.size());
  EXPECT_EQ(share_end - prefix.size(), 43u);
  const std::size_t body_end = a->find('\n', share_end + 1);
  EXPECT_EQ(body_end - share_end - 1, 43u);
  EXPECT_EQ(a->substr(body_end + 1, 4), "--- ");
  EXPECT_EQ(a->find('\n', body_end + 1) - body_end - 5, 43u);
}

TEST_F(AgeEncrypt, AFlippedHeaderBitFailsTheMac) {
  auto encrypted = age_encrypt_x25519(key, "hello");
  ASSERT_TRUE(encrypted);
  char& c = (*encrypted)[encrypted->find("\n--- ") + 10];  // inside the MAC's base64
  c = c == 'A' ? 'B' : 'A';
  const auto r = decrypt(*encrypted);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("header MAC"), std::string::npos) << r.err;
}

TEST_F(AgeEncrypt, RefusesALowOrderRecipient) {
  const auto r = age_encrypt_x25519(X25519PublicKey{}, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "recipient is a low-order point");
}

}  // namespace
}  // namespace marlix::crypto
