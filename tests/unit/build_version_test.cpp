// The version the batch run records as its client's is the build's own: the one the project declares.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "processor/batch_run.hpp"

namespace marlix::testing {
namespace {

std::string declared_project_version() {
  std::ifstream in(std::string(MARLIX_TESTS_DIR) + "/../CMakeLists.txt");
  std::stringstream text;
  text << in.rdbuf();
  std::smatch m;
  const std::string s = text.str();
  if (!std::regex_search(s, m, std::regex(R"(project\(marlix VERSION ([0-9.]+))"))) return "";
  return m[1];
}

TEST(BuildVersion, TheBatchRunRecordsTheProjectsVersion) {
  const std::string version = declared_project_version();
  ASSERT_FALSE(version.empty());
  EXPECT_EQ(processor::batch_run_summary(processor::ProcessConfig{})["client_version"], version);
}

}  // namespace
}  // namespace marlix::testing
