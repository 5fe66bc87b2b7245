#include "support/base64.hpp"

#include <gtest/gtest.h>

namespace marlix {
namespace {

TEST(Base64, StrictDecodeRoundTripsWhatTheEncoderWrites) {
  for (const std::string& bytes : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                                   std::string("foob"), std::string("\x89PNG\r\n\x1a\n\0\xff", 10)}) {
    const auto decoded = base64::decode_strict(base64::encode(bytes));
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, bytes);
  }
}

TEST(Base64, StrictDecodeDescribesTheFirstFault) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"Zm9v\n", "Invalid symbol 10, offset 4."},  // a trailing line break, named before anything else
      {"Zm 9v", "Invalid symbol 32, offset 2."},
      {"Zm9vYmFy\r\nZm9v", "Invalid symbol 13, offset 8."},
      {"Zg=v", "Invalid symbol 61, offset 2."},      // padding followed by a symbol
      {"Zg==Zm9v", "Invalid symbol 61, offset 2."},  // padding inside the text
      {"Z===", "Invalid symbol 61, offset 1."},      // padding after one symbol
      {"====", "Invalid symbol 61, offset 0."},
      {"Zm9vY", "Invalid input length: 5"},
      {"Z", "Invalid input length: 1"},
      {"Zm9vYg", "Invalid padding"},                   // padding missing
      {"Zm9vYg=", "Invalid padding"},                  // padding short
      {"Zh==", "Invalid last symbol 104, offset 1."},  // spare bits set
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zm9v-_==", "Invalid symbol 45, offset 4."},  // the URL-safe alphabet is not this one
  };
  for (const auto& c : cases) {
    const auto decoded = base64::decode_strict(c.text);
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace marlix
