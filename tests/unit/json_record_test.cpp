/*
 * Exercises the mapping from JSON to C++ structs, both from text with read_whole and from existing
 * values with read_from_value. Each sample struct has a read_record overload that binds keys to
 * members on a RecordReader and then runs it on a node. No test calls these overloads by name; the
 * templates find them through the struct type, so an overload belongs in the namespace of its
 * struct. Text input yields errors with line and column, value input yields the same kind of
 * message without them.
 */
#include "json/record.hpp"

#include <gtest/gtest.h>

namespace marlix::json {
namespace {

// Optional members stay nullopt both when the key is absent and when it is null, so no field of
// this record is required.
struct TaskReply {
  std::optional<std::string> task_id;
  std::optional<std::string> result_url;
  std::optional<double> credits_cost;
};

Status read_record(const Node& n, TaskReply& r) {
  // This name, not that of the C++ struct, appears in error messages.
  RecordReader reader("GenerateTaskResponse");
  // The order of the field calls also fixes the positions in the array form, so swapping two of
  // them changes what `["a","b",1]` means.
  reader.field("task_id", r.task_id).field("result_url", r.result_url).field("credits_cost", r.credits_cost);
  return reader.read(n);
}

struct Upload {
  std::string asset_id;
  std::string url;
  // The initialiser is the value that remains when the defaulted key is missing from the input.
  std::uint32_t version = 2;
  std::vector<std::string> tags;
};

Status read_record(const Node& n, Upload& r) {
  RecordReader reader("MediaUploadResponse");
  // Fields bound without a Presence argument are required when the member is not optional, as the
  // missing `url` below shows.
  reader.field("assetId", r.asset_id)
      .field("url", r.url)
      .field("version", r.version, RecordReader::Presence::Defaulted)
      .field("tags", r.tags, RecordReader::Presence::Defaulted);
  return reader.read(n);
}

TEST(RecordReader, ReadsKnownKeysAndSkipsUnknownOnes) {
  // The unknown key `x` occurs twice without an error: the duplicate check applies to known
  // fields, and unknown values are skipped whole, however deeply nested.
  const auto r = read_whole<TaskReply>(R"( {"x":{"deep":[1,{"y":null}]},"task_id":"t1","x":[],"credits_cost":1.5} )"
                                       "\n");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->task_id, "t1");
  EXPECT_EQ(r->result_url, std::nullopt);
  EXPECT_EQ(r->credits_cost, 1.5);
  const auto empty = read_whole<TaskReply>("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->task_id || empty->result_url || empty->credits_cost);
  const auto nulls = read_whole<TaskReply>(R"({"task_id":null})");
  ASSERT_TRUE(nulls.has_value());
  EXPECT_FALSE(nulls->task_id);
}

TEST(RecordReader, FailuresNameTheFieldAndPosition) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {R"({"task_id":"a","task_id":"b"})", "duplicate field `task_id` at line 1 column 24"},
      {R"({"task_id":4})", "invalid type: integer `4`, expected a string at line 1 column 12"},
      {R"({"credits_cost":"1"})", "invalid type: string \"1\", expected f64 at line 1 column 19"},
      {R"("text")", "invalid type: string \"text\", expected struct GenerateTaskResponse at line 1 column 6"},
      {"null", "invalid type: null, expected struct GenerateTaskResponse at line 1 column 4"},
      {R"({"task_id":"a"} x)", "trailing characters at line 1 column 17"},
      {R"(["a","b"])", "invalid length 2, expected struct GenerateTaskResponse with 3 elements at line 1 column 9"},
      {R"(["a","b",1,2])", "trailing characters at line 1 column 12"},
  };
  // A wrong type is reported at the last character of the value, so `"1"` ends at column 19. A
  // duplicate is reported at the end of the second key, before its value is read. A short array
  // fails at its closing bracket, a long one at the first surplus element.
  for (const auto& c : cases) {
    const auto r = read_whole<TaskReply>(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(RecordReader, RequiredAndDefaultedFields) {
  const auto missing = read_whole<Upload>(R"({"assetId":"a"})");
  ASSERT_FALSE(missing.has_value());
  // Column 15 is the closing brace, since a field can be called missing only after the whole
  // object has been read.
  EXPECT_EQ(missing.error(), "missing field `url` at line 1 column 15");
  const auto ok = read_whole<Upload>(R"({"url":"u","assetId":"a"})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->version, 2u);
  const auto negative = read_whole<Upload>(R"({"url":"u","assetId":"a","version":-1})");
  // -1 is an integer but outside the range of u32, hence "invalid value". In the next case 1.0 has
  // the wrong kind altogether, hence "invalid type", although its value would fit.
  EXPECT_EQ(negative.error(), "invalid value: integer `-1`, expected u32 at line 1 column 37");
  const auto fraction = read_whole<Upload>(R"({"url":"u","assetId":"a","version":1.0})");
  EXPECT_EQ(fraction.error(), "invalid type: floating point `1.0`, expected u32 at line 1 column 38");
  // The array form: defaulted fields may be left off the end.
  const auto short_array = read_whole<Upload>(R"(["a","u"])");
  ASSERT_TRUE(short_array.has_value());
  EXPECT_EQ(short_array->url, "u");
}

TEST(RecordReader, ValuesWithoutPositions) {
  const auto too_long = read_from_value<TaskReply>(Value::array({"a", "b", 1.0, 2}));
  // Four elements for three fields. The same surplus in text is reported as trailing characters
  // instead.
  EXPECT_EQ(too_long.error(), "invalid length 4, expected fewer elements in array");
  const auto wrong = read_from_value<Upload>(Value{{"url", 5}, {"assetId", "a"}});
  EXPECT_EQ(wrong.error(), "invalid type: integer `5`, expected a string");
  // Keys are visited in ascending order, so the first failing key by bytes is reported.
  const auto two_bad = read_from_value<Upload>(Value{{"url", 5}, {"assetId", 6}});
  // `url` was inserted first, yet the error is about the 6 in `assetId`, because that key sorts
  // first and reading stops at the first failure.
  EXPECT_EQ(two_bad.error(), "invalid type: integer `6`, expected a string");
}

TEST(ListReader, ReadsArraysAndRefusesEverythingElse) {
  const auto list = read_whole<std::vector<std::string>>("[]");
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());
  const auto null_list = read_whole<std::vector<std::string>>("null");
  // A list does not take null for empty, unlike an optional field, which accepts null as absent.
  EXPECT_EQ(null_list.error(), "invalid type: null, expected a sequence at line 1 column 4");
  const auto bad_item = read_whole<std::vector<std::string>>(R"(["a",1])");
  EXPECT_EQ(bad_item.error(), "invalid type: integer `1`, expected a string at line 1 column 6");
  const auto uploads = read_whole<std::vector<Upload>>(R"([{"assetId":"a","url":"u"},["b","v",1]])");
  ASSERT_TRUE(uploads.has_value());
  // Object and array forms may be mixed in one list. The third element of the second entry
  // replaces the default version of 2, and its tags are left off.
  EXPECT_EQ((*uploads)[1].version, 1u);
}

}  // namespace
}  // namespace marlix::json
