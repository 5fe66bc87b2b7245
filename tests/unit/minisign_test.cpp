// minisign verification against signatures made by Debian's minisign: both signature kinds, the key and
// signature in their file and base64 forms, and the faults a tampered download would show.
#include "crypto/minisign.hpp"

#include <gtest/gtest.h>

#include <sodium.h>
#include <cstdlib>
#include <filesystem>

#include "temp_dir.hpp"

namespace marlix::crypto {
namespace {

namespace fs = std::filesystem;
using testing::read_text_file;
using testing::TempDir;
using testing::write_text_file;

// Encodes raw bytes, embedded NULs included, in the standard alphabet with padding, so the tests
// can offer a whole key or signature file as one base64 string.
std::string base64(const std::string& bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts the closing NUL that libsodium writes, which must not stay in the
  // string: "hello" needs 9 bytes and is cut to 8.
  out.resize(out.size() - 1);
  return out;
}

// The command goes through the shell, so paths in it must be quoted by the caller. Its output is
// dropped, and only exit status 0 counts as success.
bool run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Two key pairs and three signatures over one package are made once for the suite. The tests share
// these files and only read them, altering copies in memory.
class Minisign : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaving early keeps ready_ false and dir_ null. SetUp then skips each test before file() can
    // dereference dir_.
    if (std::system("command -v minisign >/dev/null 2>&1") != 0) return;
    dir_ = new TempDir();
    const fs::path d = dir_->path();
    // The length is given because the text holds a NUL: 15 bytes, the NUL and 10 more make 26.
    // Without it the string would stop at 15.
    write_text_file(d / "package.bin", std::string("the new program\0with a NUL", 26));
    const auto q = [](const fs::path& p) { return "'" + p.string() + "'"; };
    // The chain stops at the first command that fails, and ready_ stays false. -W makes keys
    // without a password, so nothing waits for a prompt; -l asks for the legacy kind, which signs
    // the data itself instead of its hash.
    ready_ = run("minisign -G -W -p " + q(d / "a.pub") + " -s " + q(d / "a.key")) &&
             run("minisign -G -W -p " + q(d / "b.pub") + " -s " + q(d / "b.key")) &&
             run("minisign -S -s " + q(d / "a.key") + " -m " + q(d / "package.bin") + " -x " + q(d / "ED.sig") +
                 " -t 'marlix 0.0.52'") &&
             run("minisign -S -l -s " + q(d / "a.key") + " -m " + q(d / "package.bin") + " -x " + q(d / "Ed.sig") +
                 " -t 'marlix 0.0.52'") &&
             run("minisign -S -s " + q(d / "b.key") + " -m " + q(d / "package.bin") + " -x " + q(d / "other.sig"));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "minisign is not installed";
  }
  static std::string file(const char* name) { return read_text_file(dir_->path() / name); }
  // The parse result is dereferenced unchecked, so this is for key files that are known to parse.
  static MinisignPublicKey key(const char* name) { return *parse_minisign_public_key(file(name)); }

  static inline TempDir* dir_ = nullptr;
  static inline bool ready_ = false;
};

TEST_F(Minisign, VerifiesBothKindsInEveryForm) {
  const std::string data = file("package.bin");
  const std::string pub = file("a.pub");
  // The three forms are the whole file, that file in base64, and the file without its first line,
  // the untrusted comment.
  for (const std::string& key_text : {pub, base64(pub), pub.substr(pub.find('\n') + 1)}) {
    auto k = parse_minisign_public_key(key_text);
    ASSERT_TRUE(k) << k.error();
    for (const char* sig_name : {"ED.sig", "Ed.sig"}) {
      const std::string sig = file(sig_name);
      EXPECT_TRUE(verify_minisign(data, sig, *k)) << sig_name;
      EXPECT_TRUE(verify_minisign(data, base64(sig), *k)) << sig_name << " in base64";
    }
  }
  auto parsed = parse_minisign_signature(file("ED.sig"));
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->prehashed);
  EXPECT_EQ(parsed->trusted_comment, "marlix 0.0.52");
  EXPECT_FALSE(parse_minisign_signature(file("Ed.sig"))->prehashed);
}

TEST_F(Minisign, RefusesTamperedDataCommentsAndKeys) {
  const std::string data = file("package.bin");
  const MinisignPublicKey a = key("a.pub");
  for (const char* sig_name : {"ED.sig", "Ed.sig"}) {
    const std::string sig = file(sig_name);
    std::string flipped = data;
    // Byte 3 is the space after "the"; flipping its lowest bit turns it into '!' and keeps the
    // length.
    flipped[3] ^= 0x01;
    EXPECT_EQ(verify_minisign(flipped, sig, a).error(), "签名校验失败") << sig_name;
    EXPECT_EQ(verify_minisign(data + "x", sig, a).error(), "签名校验失败") << sig_name;

    std::string edited = sig;
    const auto at = edited.find("marlix 0.0.52");
    // Both comments are 13 bytes long, so only the version changes. The signature over the data
    // still holds, which is why the error names the trusted comment.
    edited.replace(at, 13, "marlix 9.9.99");
    EXPECT_EQ(verify_minisign(data, edited, a).error(), "签名的可信注释校验失败") << sig_name;

    EXPECT_EQ(verify_minisign(data, sig, key("b.pub")).error(), "签名的密钥编号与公钥不符") << sig_name;
  }
  // Another key's signature over the same bytes: its key id gives it away.
  EXPECT_EQ(verify_minisign(data, file("other.sig"), a).error(), "签名的密钥编号与公钥不符");
  // A right key id with a signature by another key (a forged id) still fails the signature itself.
  auto forged = *parse_minisign_signature(file("other.sig"));
  // With the id overwritten the key id comparison passes, and the check has to fail on the
  // signature bytes, which b's key made.
  forged.key_id = a.key_id;
  EXPECT_EQ(verify_minisign(data, forged, a).error(), "签名校验失败");
}

TEST_F(Minisign, MalformedInputIsRefused) {
  const std::string data = file("package.bin");
  const MinisignPublicKey a = key("a.pub");
  const std::string sig = file("ED.sig");
  // In turn: nothing, a text without the signature's lines, a file cut in half, one lacking its
  // first line, and base64 that decodes well but to a text that is no signature.
  for (const std::string& bad : {std::string(), std::string("unsigned"), sig.substr(0, sig.size() / 2),
                                 sig.substr(sig.find('\n') + 1), base64("untrusted comment: x\nnot base64\n")}) {
    EXPECT_EQ(verify_minisign(data, bad, a).error(), "签名格式无效") << bad;
  }
  for (const std::string& bad : {std::string(), std::string("RWQ"), file("ED.sig"), base64("hello")}) {
    EXPECT_FALSE(parse_minisign_public_key(bad)) << bad;
  }
}

}  // namespace
}  // namespace marlix::crypto
