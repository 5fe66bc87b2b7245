/*
 * Pins down what callers can observe of the JSON reader: exact error texts with their positions,
 * the nesting bound, the kinds of numbers, decoded strings and the order of keys. parse_value
 * turns text into a plain value and parse_node turns it into a node tree; node_from_value builds
 * such a tree from a value that already exists. describe then words a node for use in error
 * messages. The tests share no state, and write serves to make key order visible.
 */
#include "json/reader.hpp"

#include <gtest/gtest.h>

#include "json/writer.hpp"

namespace marlix::json {
namespace {

// Lines count from 1, and a newline restarts the column. An unexpected character is reported at
// its own column, so `[1,]` names column 4, the bracket, and not the comma. When the text ends
// early, the column is that of the last character read, hence 0 for empty input.
TEST(JsonReader, MalformedTextsNameTheProblemAndWhere) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\":1} x", "trailing characters at line 1 column 9"},
      {"{\"a\":1}\n\n  ]", "trailing characters at line 3 column 3"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},  // a BOM is not white space
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{a:1}", "key must be a string at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
      {"\n\n   @", "expected value at line 3 column 4"},
  };
  for (const auto& c : cases) {
    const auto r = parse_value(c.text);
    // Stops the test here if a text parses after all, because there would be no error to compare.
    // A mere difference in wording lets the remaining cases run.
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(JsonReader, NestingStopsAtTheHundredTwentyEighthLevel) {
  // 127 open levels are accepted. The 128th opening bracket is refused as soon as it is read,
  // which is why the error below names column 128.
  const std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse_value(ok).has_value());
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  const auto r = parse_value(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "recursion limit exceeded at line 1 column 128");
  // Objects count the same way.
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  objects += "1" + std::string(128, '}');
  // Looks for the message without its position: each level takes five characters, so the 128th
  // brace stands at column 127 × 5 + 1 = 636.
  EXPECT_NE(parse_value(objects).error().find("recursion limit exceeded"), std::string::npos);
}

TEST(JsonReader, NumbersKeepTheirKind) {
  // Covers the edges of both 64-bit ranges: the smallest signed value, the largest unsigned value,
  // and one above that.
  const auto v = parse_value("[4, -9223372036854775808, 18446744073709551615, 18446744073709551616, 1.5, 1e2, -0.0]");
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE((*v)[0].is_number_integer());
  EXPECT_EQ((*v)[1].get<std::int64_t>(), INT64_MIN);
  EXPECT_TRUE((*v)[2].is_number_unsigned());
  EXPECT_EQ((*v)[2].get<std::uint64_t>(), UINT64_MAX);
  EXPECT_TRUE((*v)[3].is_number_float());  // beyond u64 reads as a double
  EXPECT_DOUBLE_EQ((*v)[4].get<double>(), 1.5);
  // 1e2 is a whole number, but the exponent makes it floating point.
  EXPECT_TRUE((*v)[5].is_number_float());
  // -0.0 compares equal to 0.0, so the sign bit is the way to see that the minus survived.
  EXPECT_TRUE(std::signbit((*v)[6].get<double>()));
}

TEST(JsonReader, StringsDecodeEscapesAndPairs) {
  // The raw string leaves the escapes for the parser to decode. The surrogate pair is joined into
  // one code point: 0x10000 + 0x3D × 0x400 + 0x200 = 0x1F600.
  const auto v = parse_value(R"(["\"\\\/\b\f\n\r\t", "\u00e9\u4e2d\ud83d\ude00", "中文"])");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)[0].get<std::string>(), "\"\\/\b\f\n\r\t");
  EXPECT_EQ((*v)[1].get<std::string>(), "é中😀");
  EXPECT_EQ((*v)[2].get<std::string>(), "中文");
}

TEST(JsonReader, PlainValuesKeepDocumentOrderAndTheLastRepeatedValue) {
  const auto v = parse_value(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(v.has_value());
  // The repeated key keeps its first place but takes its last value. RecordReader differs: it
  // refuses a repeated known field.
  EXPECT_EQ(write(*v), R"({"b":3,"a":2})");
}

TEST(JsonReader, ArgumentValuesAreVisitedInKeyOrder) {
  const auto v = parse_value(R"({"prompt":1,"apiKey":2,"Zed":3})");
  const Node n = node_from_value(*v);
  ASSERT_EQ(n.members.size(), 3u);
  // Order is by bytes, so the capital Z (0x5A) comes before the small a (0x61), whatever the order
  // in the text was.
  EXPECT_EQ(n.members[0].key, "Zed");
  EXPECT_EQ(n.members[1].key, "apiKey");
  EXPECT_EQ(n.members[2].key, "prompt");
  EXPECT_FALSE(n.from_text());
}

TEST(JsonReader, DescribesFoundValues) {
  struct Case {
    std::string text, description;
  } cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"4", "integer `4`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"1.5", "floating point `1.5`"},
      {"2.0", "floating point `2.0`"},
      {"\"x\\\"y\\n\"", "string \"x\\\"y\\n\""},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  // `2.0` keeps its fraction in the description, so a message can tell it from the integer 2.
  // Strings come out quoted and escaped again.
  for (const auto& c : cases) EXPECT_EQ(describe(*parse_node(c.text)), c.description) << c.text;
}

}  // namespace
}  // namespace marlix::json
