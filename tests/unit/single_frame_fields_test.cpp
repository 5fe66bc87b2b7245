// The single-frame records' field tables: a distinct value in every stored column must come out under the JSON key
// of the column's own name, in column order, so that a key paired with the wrong column or a column left out of one
// of the readers and writers shows; the candidate settings read back what they write.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/writer.hpp"
#include "single_frame/records.hpp"
#include "single_frame/store.hpp"
#include "single_frame_fixture.hpp"

namespace marlix::testing {
namespace {

using json::Value;

std::vector<std::string> split_columns(const std::string& list) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (;;) {
    const auto at = list.find(", ", from);
    out.push_back(list.substr(from, at - from));
    if (at == std::string::npos) return out;
    from = at + 2;
  }
}

// "source_batch_run_id" → "sourceBatchRunId"; a JSON text column is named for what it holds.
std::string key_of(std::string column) {
  if (column.ends_with("_json")) column.resize(column.size() - 5);
  std::string key;
  bool upper = false;
  for (char c : column) {
    if (c == '_') {
      upper = true;
      continue;
    }
    key += upper ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
  return key;
}

struct Planted {
  std::string sql_value;
  Value loaded;
};

// What each column holds in the planted row and how the page sees it.
Planted value_for(const std::string& column, int n) {
  if (column.ends_with("_width") || column.ends_with("_height") || column == "upload_cache_version") {
    return {std::to_string(100 + n), Value(100 + n)};
  }
  if (column == "references_json") return {R"('["ref-a","ref-b"]')", Value::array({"ref-a", "ref-b"})};
  if (column == "credits_cost") return {"2.5", Value(2.5)};
  if (column == "params_json") {
    const std::string params = R"({"sourceType":"s","references":[],"prompt":"p","backend":"b","model":"m",)"
                               R"("aspectRatio":"a"})";
    return {"'" + params + "'",
            Value::parse(json::write(single_frame::to_json(*single_frame::parse_candidate_params(params))))};
  }
  if (column == "reference_uploads_json") return {"'[]'", Value()};
  return {"'" + column + "-" + std::to_string(n) + "'", Value(column + "-" + std::to_string(n))};
}

class SingleFrameFields : public SingleFrameTest {
 protected:
  // Inserts one row with every column set and answers the keys and values the page must see, in column order.
  std::vector<std::pair<std::string, Value>> plant(const std::string& table, const std::string& columns,
                                                   const std::map<std::string, std::string>& fixed) {
    std::vector<std::pair<std::string, Value>> expected;
    std::string values;
    int n = 0;
    for (const std::string& column : split_columns(columns)) {
      Planted p = value_for(column, n++);
      if (auto f = fixed.find(column); f != fixed.end()) p = {"'" + f->second + "'", Value(f->second)};
      values += (values.empty() ? "" : ", ") + p.sql_value;
      if (column != "reference_uploads_json") expected.emplace_back(key_of(column), p.loaded);
    }
    exec("INSERT INTO " + table + " (" + columns + ") VALUES (" + values + ")");
    return expected;
  }
};

TEST_F(SingleFrameFields, EveryStoredColumnReachesTheKeyOfItsName) {
  EXPECT_EQ(split_columns(single_frame::task_columns()).size(), std::size_t{single_frame::kTaskColumnCount});
  EXPECT_EQ(split_columns(single_frame::candidate_columns()).size(), std::size_t{single_frame::kCandidateColumnCount});
  auto task_keys = plant("single_frame_tasks", single_frame::task_columns(), {{"id", "t1"}, {"status", "draft"}});
  auto candidate_keys = plant("single_frame_candidates", single_frame::candidate_columns(),
                              {{"id", "c1"}, {"task_id", "t1"}, {"status", "generated"}});

  auto c = connect();
  auto loaded = single_frame::load_single_frame_task(c, "t1");
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_TRUE(*loaded);
  const Value task = Value::parse(json::write(single_frame::to_json(**loaded)));

  std::vector<std::pair<std::string, Value>> seen;
  for (const auto& [key, value] : task.items()) {
    if (key != "candidates") seen.emplace_back(key, value);
  }
  EXPECT_EQ(seen, task_keys);
  ASSERT_EQ(task["candidates"].size(), 1u);
  seen.clear();
  for (const auto& [key, value] : task["candidates"][0].items()) seen.emplace_back(key, value);
  EXPECT_EQ(seen, candidate_keys);
}

TEST(SingleFrameParams, TheSettingsReadBackWhatTheyWrite) {
  single_frame::SingleFrameCandidateParamsDto p;
  p.source_type = "local_image";
  p.source_image_path = "/in/a.png";
  p.input_image_url = "https://img/a";
  p.references = {"r1", "r2"};
  p.mask_path = "/in/mask.png";
  p.mask_image_url = "https://img/m";
  p.prompt = "窗边的猫";
  p.official_special_id = "sp-1";
  p.official_special_name = "special";
  p.backend = "xais";
  p.model = "m";
  p.aspect_ratio = "16:9";
  p.image_size = "2K";
  p.marlix_preview_quality = "high";
  p.marlix_preview_moderation = "low";
  const std::string text = json::write(single_frame::to_json(p));
  auto back = single_frame::parse_candidate_params(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(json::write(single_frame::to_json(*back)), text);
  // Every field is written, none is null.
  const Value written = Value::parse(text);
  EXPECT_EQ(written.size(), 15u);
  for (const auto& [key, value] : written.items()) EXPECT_FALSE(value.is_null()) << key;
}

}  // namespace
}  // namespace marlix::testing
