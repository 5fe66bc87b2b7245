// Bech32 and HKDF against their published test vectors, and the age recipient text as age-keygen writes it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "age_cli.hpp"
#include "crypto/bech32.hpp"
#include "crypto/hkdf.hpp"
#include "temp_dir.hpp"

namespace marlix::crypto {
namespace {

// Writes the high half of each byte first and keeps leading zeros, so 0x0b becomes "0b".
std::string hex(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Takes two digits per byte, so "0a" gives 10. Writing the bound as i + 1 keeps empty text from
// wrapping the unsigned size, and a lone last digit is ignored.
Bytes from_hex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(Hkdf, MatchesTheRfcVectors) {
  // RFC 4231 case 2 for the HMAC underneath.
  EXPECT_EQ(hex(hmac_sha256(as_bytes("Jefe"), as_bytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // The 42 bytes asked for span two SHA-256 outputs, 32 + 10, so the chaining between expansion
  // blocks is tested too. The info bytes are copied with an explicit length of 10 because they
  // have no terminating zero.
  const Bytes ikm(22, 0x0b);
  // RFC 5869 case 1, and case 3 (empty salt and info), which age's header MAC key relies on.
  EXPECT_EQ(
      hex(hkdf_sha256(ikm, from_hex("000102030405060708090a0b0c"),
                      std::string(reinterpret_cast<const char*>(from_hex("f0f1f2f3f4f5f6f7f8f9").data()), 10), 42)),
      "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  EXPECT_EQ(hex(hkdf_sha256(ikm, {}, "", 42)),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(Bech32, RefusesTheInvalidVectorsOfBip173) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The \x20 stands apart from the rest of its text because a hex escape would also take in the
  // digit 1 that follows.
  const std::vector<Case> cases = {
      {std::string(1, '\x20') + "1nwldj5", "invalid character"},
      {"an84characterslonghumanreadablepartthatcontainsthenumber1andtheexcludedcharactersbio1569pvx", "text too long"},
      {"pzry9x0s0muk", "missing separator"},
      {"1pzry9x0s0muk", "empty human-readable part"},
      {"x1b4n0q5v", "invalid character in data part"},
      {"li1dgmt3", "too short checksum"},
      {"A1G7SGD8", "invalid checksum"},
      {"A12uEL5L", "mixed case"},
  };
  for (const auto& c : cases) {
    const auto r = bech32_decode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  // Valid vectors whose data regroups into whole bytes (the 90-character limit included).
  for (const std::string& valid :
       {std::string("A12UEL5L"), std::string("a12uel5l"), "11" + std::string(82, 'q') + "c8247j"}) {
    // The long text is exactly at the limit: 2 characters of prefix and separator, 82 of data and
    // 6 of checksum make 90.
    EXPECT_TRUE(bech32_decode(valid)) << valid;
  }
}

TEST(AgeRecipient, ReadsWhatAgeKeygenWrites) {
  testing::TempDir dir;
  const auto id = testing::make_age_identity(dir.path());
  // 3 for "age", 1 for the separator, 52 for 256 bits at 5 bits a character, and 6 for the
  // checksum.
  ASSERT_EQ(id.recipient.size(), 62u);
  const auto key = parse_age_x25519_recipient(id.recipient);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(age_x25519_recipient_text(*key), id.recipient);

  // Text wholly in upper case is valid Bech32 and must give the same key; only a mix of cases is
  // refused, as the last row below shows.
  std::string upper = id.recipient;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto from_upper = parse_age_x25519_recipient(upper);
  ASSERT_TRUE(from_upper);
  EXPECT_EQ(*from_upper, *key);

  std::string flipped = id.recipient;
  // Position 20 lies in the data part, and both q and p are valid there, so only the checksum can
  // catch the change.
  flipped[20] = flipped[20] == 'q' ? 'p' : 'q';
  const X25519PublicKey zero{};
  struct Case {
    std::string text;
    std::string error;
  };
  // The rows built with bech32_encode carry a correct checksum, so they get as far as the prefix
  // and length checks.
  const std::vector<Case> cases = {
      {"", "empty recipient"},
      {flipped, "invalid checksum"},
      {id.recipient.substr(0, 61), "invalid checksum"},
      {bech32_encode("agf", Bytes(32, 7)), "not an age recipient (prefix \"agf\")"},
      {bech32_encode("age", Bytes(31, 7)), "recipient carries 31 bytes, expected 32"},
      {"AGE1" + id.recipient.substr(4), "mixed case"},
  };
  for (const auto& c : cases) {
    const auto r = parse_age_x25519_recipient(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  EXPECT_TRUE(parse_age_x25519_recipient(age_x25519_recipient_text(zero)));  // well-formed; encryption refuses it
}

}  // namespace
}  // namespace marlix::crypto
