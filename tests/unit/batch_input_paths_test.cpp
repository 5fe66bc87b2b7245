// Input paths of a batch run that name no file the user chose: a path cut short by a NUL, and (when processed
// inputs are moved, so the inputs are written to) a path relative to the host's working folder.
#include <filesystem>

#include "processor/inputs.hpp"
#include "processor_fixture.hpp"

namespace marlix::testing {
namespace {

namespace fs = std::filesystem;
using V = json::Value;

std::vector<std::string> paths_of(const std::vector<processor::BatchInput>& inputs) {
  std::vector<std::string> out;
  for (const auto& i : inputs) out.push_back(i.path.string());
  return out;
}

TEST_F(ProcessorTest, InputsCutShortByANulOrMovedWithinTheWorkingFolderAreNoChosenImages) {
  image("good.png");
  const std::string good = (in / "good.png").string();
  const std::string cut = good + std::string("\0.png", 5);
  const std::string relative = fs::relative(in / "good.png").string();  // relative to this process's folder
  ASSERT_FALSE(fs::path(relative).is_absolute());
  struct Case {
    const char* what;
    bool moves;
    std::vector<std::string> paths;
    std::vector<std::string> expected;  // none: the run has no images
  };
  const std::vector<Case> cases = {
      {"a NUL", true, {cut}, {}},
      {"a NUL beside a good path", true, {cut, good}, {good}},
      {"a NUL when inputs stay", false, {cut}, {}},
      {"relative, moved once processed", true, {relative}, {}},
      {"relative, left where it is", false, {relative}, {relative}},
  };
  for (const auto& c : cases) {
    for (const bool as_items : {false, true}) {
      V cfg = config();
      cfg["move_processed_inputs"] = c.moves;
      V list = V::array();
      for (const auto& p : c.paths) list.push_back(as_items ? V{{"path", p}} : V(p));
      cfg[as_items ? "input_items" : "input_paths"] = list;
      auto r = processor::collect_input_images(diagnostics, read(cfg));
      if (c.expected.empty()) {
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), processor::kNoChosenImages) << c.what;
      } else {
        ASSERT_TRUE(r) << c.what << ": " << r.error();
        EXPECT_EQ(paths_of(*r), c.expected) << c.what;
      }
    }
  }

  // A relative input folder: its images would be moved within the working folder.
  V cfg = config();
  cfg["input_dir"] = fs::relative(in).string();
  auto moved = processor::collect_input_images(diagnostics, read(cfg));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), processor::kNoFolderImages);
  cfg["move_processed_inputs"] = false;
  auto kept = processor::collect_input_images(diagnostics, read(cfg));
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->size(), 1u);
}

}  // namespace
}  // namespace marlix::testing
