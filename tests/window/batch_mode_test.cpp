// The batch mode in the real window: a folder run started from the page's own form, through the core, against the
// simulator on the page's built server address, ending in a grid of finished cards whose result previews load
// through the window's asset scheme. The first task, the finished grid, the log beside the recent batches and the
// compare viewer are kept as screenshots at both window sizes.
#include <gtest/gtest.h>

#include "image_fixtures.hpp"
#include "page_steps.hpp"
#include "sim.hpp"
#include "temp_dir.hpp"
#include "window_driver.hpp"

namespace marlix::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* kBatchMode = "[data-mode=vorel]";

// The window at both sizes the page is drawn for, each kept as test-artifacts/window/{name}-{w}x{h}.png; the
// window goes back to the larger size.
void screenshots(MarlixWindow& w, const std::string& name) {
  for (const auto& [width, height] : {std::pair{900, 600}, std::pair{1100, 750}}) {
    w.control({{"op", "resize"}, {"width", width}, {"height", height}});
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    // Drawn at the new size: two frames after the page saw it.
    ASSERT_TRUE(
        w.wait_for("return innerWidth === " + std::to_string(width) + " && innerHeight === " + std::to_string(height)))
        << "the window did not take " << size;
    w.eval("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return null");
    const Json shot = w.control({{"op", "screenshot"}, {"path", artifact(name + "-" + size + ".png").string()}});
    EXPECT_EQ(shot.value("ok", false), true) << shot;
  }
}

class BatchWindow : public PageWindowTest {
 protected:
  TempDir files;
};

TEST_F(BatchWindow, AFolderRunFromThePageEndsInItsGrid) {
  const fs::path input = files / "spring";
  const fs::path output = files / "out";
  fs::create_directories(input);
  fs::create_directories(output);
  write_text_file(input / "a.png", flat_png(48, 64, 3));
  write_text_file(input / "b.png", flat_png(64, 48, 3));

  MarlixWindow w(user);
  ASSERT_TRUE(log_in(w)) << w.drain_output();
  ASSERT_TRUE(w.wait_for(
      "return [...document.querySelectorAll('[data-testid=batch-task]')].some((t) => t.textContent.includes('澜影任务 "
      "1'))",
      15s));
  screenshots(w, "batch-first-task-window");

  // The folders through the paths dialog, the prompt in the form, then the start.
  ASSERT_TRUE(click_button(w, "设置路径", kBatchMode));
  ASSERT_TRUE(w.wait_for("return !!document.querySelector('[data-testid=path-settings]')"));
  ASSERT_TRUE(set_field(w, "[data-testid=path-settings] [placeholder=\"选择图片所在文件夹\"]", input.string()));
  ASSERT_TRUE(set_field(w, "[data-testid=path-settings] [placeholder=\"选择输出目录\"]", output.string()));
  ASSERT_TRUE(click_button(w, "应用路径", "[data-testid=path-settings]"));
  ASSERT_TRUE(w.wait_for("return document.querySelector('[data-testid=batch-input-dir]')?.textContent.includes(" +
                         js(input.string()) + ")"));
  ASSERT_TRUE(set_field(w, "textarea[aria-label=\"Prompt\"]", "把背景换成浅灰"));
  ASSERT_TRUE(click_button(w, "开始处理", kBatchMode));

  const auto status_and_log = [&] {
    if (w.eval("return !!document.querySelector('[data-testid=batch-log]')") != Json(true)) {
      click_button(w, "日志", kBatchMode);
      w.wait_for("return !!document.querySelector('[data-testid=batch-log]')");
    }
    return w.eval(
        "return document.querySelector('[data-testid=batch-status]')?.textContent + '\\n' + "
        "document.querySelector('[data-testid=batch-log]')?.innerText");
  };
  ASSERT_TRUE(
      w.wait_for("return document.querySelector('[data-testid=batch-status]')?.textContent.includes('完成 2/2')", 60s))
      << status_and_log() << w.drain_output();
  ASSERT_TRUE(w.wait_for(
      "return document.querySelector('[data-testid=batch-loaded]')?.textContent.includes('完成 2 · 失败 0')"));
  // Both cards, each with its original and its result drawn from the files on disk.
  ASSERT_TRUE(w.wait_for(R"(
    const cards = [...document.querySelectorAll('[data-testid=batch-card]')];
    return cards.length === 2 &&
      cards.every((c) => [...c.querySelectorAll('img')].filter((i) => i.complete && i.naturalWidth > 0).length === 2))",
                         30s));
  EXPECT_EQ(sim->log({{"route", "generate.task"}}).size(), 2u);
  std::size_t written = 0;
  for (const auto& entry : fs::recursive_directory_iterator(output)) written += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(written, 2u);
  screenshots(w, "batch-run-finished-window");

  // The run log under the grid, the recent batches beside it, the compare viewer over it.
  ASSERT_TRUE(click_button(w, "日志", kBatchMode));
  ASSERT_TRUE(w.wait_for(
      "return document.querySelector('[data-testid=batch-log]')?.textContent.includes('处理完成！成功 2，失败 0')"));
  w.eval(R"(
    const toggle = [...document.querySelectorAll('[data-testid=recent-batches] button')]
      .find((b) => b.textContent.startsWith('最近批次'));
    if (!document.querySelector('[data-testid=recent-batch]')) toggle.click();
    return null)");
  ASSERT_TRUE(w.wait_for("return document.querySelectorAll('[data-testid=recent-batch]').length === 1"));
  screenshots(w, "batch-log-and-recent-window");
  w.eval("document.querySelector('[data-testid=batch-card] [data-clickable]').click(); return null");
  ASSERT_TRUE(w.wait_for(R"(
    const wells = [...document.querySelectorAll('[role=dialog] img')];
    return wells.length >= 1 && wells.every((i) => i.complete && i.naturalWidth > 0))",
                         15s));
  screenshots(w, "batch-viewer-window");
}

}  // namespace
}  // namespace marlix::testing
