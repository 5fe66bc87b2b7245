// The main of the test programs: GoogleTest's own, and with --marlix_suite=NAME the tests of that one suite (or of
// several, NAME:OTHER, as a sanitizer tree runs them to start one process for a few), ending with kSkipped when every
// one of them skipped, so that CTest (SKIP_RETURN_CODE) reports the suite as not run rather than passed. A skip seen
// in the output could not mark the suite: a failed test beside it would be hidden.
// The tests a filter already leaves out (--gtest_filter or GTEST_FILTER, "-Suite.Test:...") stay left out of the
// suite, so that a run can keep single tests out of a suite it runs whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view kSuiteFlag = "--marlix_suite=";
constexpr int kSkipped = 77;

std::vector<std::string_view> suite_names(std::string_view suites) {
  std::vector<std::string_view> names;
  for (std::size_t from = 0; from <= suites.size();) {
    const std::size_t to = std::min(suites.find(':', from), suites.size());
    names.push_back(suites.substr(from, to - from));
    from = to + 1;
  }
  return names;
}

// Whether the suite has a test to run: else the list no longer fits the program.
bool suite_runs(std::string_view name) {
  const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  for (int i = 0; i < unit.total_test_suite_count(); ++i) {
    const ::testing::TestSuite& suite = *unit.GetTestSuite(i);
    if (name == suite.name() && suite.test_to_run_count() > 0) return true;
  }
  return false;
}

int run_suites(std::string_view suites) {
  const std::vector<std::string_view> names = suite_names(suites);
  const std::string given = GTEST_FLAG_GET(filter);
  const std::size_t left_out = given.find('-');
  std::string filter;
  for (const auto name : names) filter += (filter.empty() ? "" : ":") + std::string(name) + ".*";
  GTEST_FLAG_SET(filter, filter + (left_out == std::string::npos ? "" : given.substr(left_out)));
  if (RUN_ALL_TESTS() != 0) return 1;
  if (!std::all_of(names.begin(), names.end(), suite_runs)) return 1;
  const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  return unit.successful_test_count() == 0 && unit.skipped_test_count() > 0 ? kSkipped : 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with(kSuiteFlag)) return run_suites(arg.substr(kSuiteFlag.size()));
  }
  return RUN_ALL_TESTS();
}
