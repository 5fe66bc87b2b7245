#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "json/builders.hpp"
#include "json/object_writer.hpp"
#include "json/reader.hpp"
#include "support/text.hpp"

namespace marlix::json {
namespace {

TEST(JsonWriter, DoublesAreShortestWithFractionOrExponent) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {3.0, "3.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {100.0, "100.0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {1.75, "1.75"},
      {1911.369633255238, "1911.369633255238"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {0.00001, "0.00001"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {5e-324, "5e-324"},
      {-2.5, "-2.5"},
      {123456789.125, "123456789.125"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_double(c.v), c.text) << c.text;
  EXPECT_EQ(write(Value(std::numeric_limits<double>::infinity())), "null");
  EXPECT_EQ(write(Value(std::nan(""))), "null");
}

TEST(JsonWriter, DoublesReadBackExactly) {
  for (double v : {0.1, 1.0 / 3.0, 2.0 / 3.0 * 1e20, 6.02214076e23, 1e-300, 123.456e-10}) {
    const auto back = parse_value(format_double(v));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->get<double>(), v);
  }
}

TEST(JsonWriter, PlainDecimalForTexts) {
  EXPECT_EQ(format_plain_decimal(0.0), "0");
  EXPECT_EQ(format_plain_decimal(-2.5), "-2.5");
  EXPECT_EQ(format_plain_decimal(0.0004), "0.0004");
  EXPECT_EQ(format_plain_decimal(12.0), "12");
  EXPECT_EQ(format_plain_decimal(1e20), "100000000000000000000");
}

TEST(JsonWriter, EscapesOnlyWhatMustBeEscaped) {
  EXPECT_EQ(quote("a\nb\"c中文/\x7F"), "\"a\\nb\\\"c中文/\x7F\"");
  EXPECT_EQ(quote(std::string("\b\t\f\r\\\x01\x1f", 7)), "\"\\b\\t\\f\\r\\\\\\u0001\\u001f\"");
  EXPECT_EQ(quote("bad\xFF"), "\"bad\uFFFD\"");

  // Wherever an escape, a character of several bytes or a bad byte falls among runs of plain text (the writer looks
  // at eight bytes together), the text reads back as it was, bad bytes replaced.
  const std::vector<std::string> specials = {"\"",       "\\",          "\n", std::string(1, '\0'), "\x1f",
                                             "\x7f",     "é",           "中", "\xF0\x9F\x90\x88",   "\xFF",
                                             "\xE4\xB8", "\xED\xA0\x80"};
  for (const auto& special : specials) {
    for (std::size_t at = 0; at < 18; ++at) {
      const std::string text = std::string(at, 'a') + special + std::string(17 - at, 'b') + special;
      SCOPED_TRACE(::testing::PrintToString(text));
      const auto back = parse_value(quote(text));
      ASSERT_TRUE(back.has_value()) << back.error();
      EXPECT_EQ(back->get<std::string>(), text::lossy_utf8(text));
    }
  }
}

TEST(JsonWriter, MapObjectsSortByBytesAndRecordsKeepTheirOrder) {
  const Value map =
      sorted_object({{"type", "x"}, {"itemId", 1}, {"batchRunId", 2}, {"Z", 0}, {"中", 0}, {"é", 0}, {"_", 0}});
  EXPECT_EQ(write(map), R"({"Z":0,"_":0,"batchRunId":2,"itemId":1,"type":"x","é":0,"中":0})");
  Value record = Value::object();
  record["nodeId"] = "n";
  record["success"] = true;
  record["cloudTaskId"] = nullptr;
  EXPECT_EQ(write(record), R"({"nodeId":"n","success":true,"cloudTaskId":null})");
  EXPECT_EQ(write(Value(std::int64_t{-9223372036854775807 - 1})), "-9223372036854775808");
  EXPECT_EQ(write(Value(std::uint64_t{18446744073709551615u})), "18446744073709551615");
}

TEST(JsonWriter, PrettyFormIndentsTwoSpaces) {
  const auto v = parse_value(R"({"a":[1,{"b":[]},{}],"c":"d"})");
  EXPECT_EQ(write_pretty(*v), "{\n  \"a\": [\n    1,\n    {\n      \"b\": []\n    },\n    {}\n  ],\n  \"c\": \"d\"\n}");
  EXPECT_EQ(write_pretty(Value::array()), "[]");
}

TEST(JsonWriter, AnArrayWrittenInPiecesIsTheTextOfOneStringWithEveryElementWhole) {
  // Elements of every size around a piece's: small ones, one just past the room a new piece keeps beyond its
  // mark, and one larger than a whole piece.
  const std::size_t piece = Written::kPieceBytes;
  std::vector<std::string> elements;
  for (std::size_t i = 0; i < 9000; ++i)
    elements.push_back(quote(std::string(i % 700, static_cast<char>('a' + i % 26))));
  elements.insert(elements.begin() + 1500, quote(std::string(piece / 16 + 1, 'x')));
  elements.insert(elements.begin() + 4000, quote(std::string(piece + 3, 'y')));

  std::string whole;
  Written pieces;
  {
    ArrayWriter one(whole);
    ArrayWriter many(pieces);
    for (const std::string& e : elements) {
      one.next() += e;
      many.next() += e;
    }
  }
  ASSERT_GT(pieces.pieces().size(), 3u);
  EXPECT_EQ(pieces.size(), whole.size());
  EXPECT_EQ(pieces.text(), whole);
  // A piece ends where an element ends, and none but one holding a larger element grows past its mark by more
  // than one element.
  for (std::size_t i = 0; i + 1 < pieces.pieces().size(); ++i) {
    EXPECT_EQ(pieces.pieces()[i + 1].front(), ',') << i;
    EXPECT_GE(pieces.pieces()[i].size(), piece) << i;
    EXPECT_LT(pieces.pieces()[i].size(), 2 * piece + 8) << i;
  }
  EXPECT_EQ(std::move(pieces).text(), whole);

  // A text of one piece is handed over as it is; an empty one is the empty text.
  std::string one_piece(piece * 3, 'z');
  const char* const at = one_piece.data();
  EXPECT_EQ(Written(std::move(one_piece)).text().data(), at);
  EXPECT_EQ(Written().text(), "");
  EXPECT_EQ(Written().size(), 0u);
}

}  // namespace
}  // namespace marlix::json
