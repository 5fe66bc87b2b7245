// The main of the test programs: GoogleTest's own, and with --marlix_suite=NAME the tests of that one suite, ending
// with kSkipped when every one of them skipped, so that CTest (SKIP_RETURN_CODE) reports the suite as not run rather
// than passed. A skip seen in the output could not mark the suite: a failed test beside it would be hidden.
// The tests a filter already leaves out (--gtest_filter or GTEST_FILTER, "-Suite.Test:...") stay left out of the
// suite, so that a run can keep single tests out of a suite it runs whole.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kSuiteFlag = "--marlix_suite=";
constexpr int kSkipped = 77;

int run_suite(std::string_view suite) {
  const std::string given = GTEST_FLAG_GET(filter);
  const std::size_t left_out = given.find('-');
  GTEST_FLAG_SET(filter, std::string(suite) + ".*" + (left_out == std::string::npos ? "" : given.substr(left_out)));
  if (RUN_ALL_TESTS() != 0) return 1;
  const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  if (unit.test_to_run_count() == 0) return 1;  // no such suite: a list that no longer fits the program
  return unit.successful_test_count() == 0 && unit.skipped_test_count() > 0 ? kSkipped : 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with(kSuiteFlag)) return run_suite(arg.substr(kSuiteFlag.size()));
  }
  return RUN_ALL_TESTS();
}
