/*
 * Runs the in-place sorts on small vectors and reads back the order. Rows that tie on the main key
 * carry their input position (given, listed) or a distinct path, so a check can tell a tie that
 * keeps its order from one settled by a second key.
 */
#include "support/sorting.hpp"

#include <gtest/gtest.h>

namespace marlix::sorting {
namespace {

struct ExplicitInput {
  std::string path;
  std::optional<std::string> input_image_url;
  int given = 0;
};

TEST(Sorting, ExplicitInputsByPathThenUrl) {
  // Both entries without a URL come before the one that has it, so within one path a missing URL
  // sorts first.
  std::vector<ExplicitInput> in{{"/in/b.png", std::nullopt, 0},
                                {"/in/a.png", "https://h/a", 1},
                                {"/in/a.png", std::nullopt, 2},
                                {"/in/a.png", std::nullopt, 3}};
  sort_explicit_inputs(in);
  std::vector<int> order;
  for (const auto& e : in) order.push_back(e.given);
  EXPECT_EQ(order, (std::vector<int>{2, 3, 1, 0}));  // equal entries keep the order given
}

struct Version {
  std::uint32_t version;
  std::int64_t created_at;
  std::string archived_path;
  int listed;
};

TEST(Sorting, ImageVersionsByNumberNotText) {
  // As text, 10 would land before 2; as numbers the order is 1, 2, 3, 3, 10.
  std::vector<Version> v{{10, 0, "a", 0}, {2, 0, "b", 1}, {1, 0, "c", 2}, {3, 9, "z", 3}, {3, 5, "y", 4}};
  sort_image_versions(v);
  EXPECT_EQ(v[0].version, 1u);
  EXPECT_EQ(v[1].version, 2u);
  EXPECT_EQ(v[2].listed, 3);  // equal numbers keep the listing order
  EXPECT_EQ(v[3].listed, 4);
  sort_found_image_versions(v);
  EXPECT_EQ(v[2].listed, 4);  // earlier createdAt first
  // Number and time both tie here, so the archived path decides.
  std::vector<Version> same_time{{3, 5, "b", 0}, {3, 5, "a", 1}};
  sort_found_image_versions(same_time);
  EXPECT_EQ(same_time[0].archived_path, "a");
}

TEST(Sorting, DiagnosticsOldestFirstAndVideoVersions) {
  // c and b share the time 30, and c stays ahead although b is the smaller path: the path breaks
  // no tie.
  std::vector<DiagnosticsBundle> b{{"c", 30}, {"a", 10}, {"b", 30}};
  sort_diagnostics_bundles(b);
  EXPECT_EQ(b[0].path, "a");
  EXPECT_EQ(b[2].path, "b");  // among the newest, the one listed last stays last
  std::vector<std::pair<std::uint32_t, std::string>> videos{{10, "x"}, {2, "y"}};
  sort_video_versions(videos);
  EXPECT_EQ(videos[0].second, "y");
}

struct Summary {
  std::string updated_at;
};

TEST(Sorting, CanvasDocumentsNewestFirst) {
  std::vector<Summary> s{{"2024-05-01T08:00:00Z"}, {"2024-05-02T08:00:00Z"}, {"2024-04-30T23:59:59Z"}};
  sort_canvas_summaries(s);
  EXPECT_EQ(s[0].updated_at, "2024-05-02T08:00:00Z");
  EXPECT_EQ(s[2].updated_at, "2024-04-30T23:59:59Z");
  std::vector<Summary> one{{"x"}};
  sort_canvas_summaries(one);
  EXPECT_EQ(one.size(), 1u);
}

}  // namespace
}  // namespace marlix::sorting
