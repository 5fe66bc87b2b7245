// The single-frame mode in the real window, where a command's answer and the events of its run reach the page in
// either order: one run of a prompt ends completed with its candidate, whichever came first.
#include <gtest/gtest.h>

#include <algorithm>

#include "page_steps.hpp"
#include "sim.hpp"
#include "window_driver.hpp"

namespace marlix::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kMode = "[data-mode=single-frame]";

std::string in_mode(const std::string& selector) {
  return "document.querySelector(" + js(kMode + " " + selector) + ")";
}

std::string all_in_mode(const std::string& selector) {
  return "[...document.querySelectorAll(" + js(kMode + " " + selector) + ")]";
}

class SingleFrameWindow : public PageWindowTest {
 protected:
  static bool open_single_frame_mode(MarlixWindow& w) {
    return reach_workspace(w) && click_button(w, "切换到单帧") &&
           w.wait_for("return !!" + in_mode("[data-testid=sf-task-list]"));
  }
};

// What the page shows of the selected task's run: cards still standing, candidates with their badges, the status
// line and the task's entry in the list.
Json shown_run(MarlixWindow& w) {
  return w.eval(
      "const c = " + all_in_mode("[data-testid=sf-candidate]") + "; const t = " + in_mode("[data-testid=sf-task]") +
      "; return {cards: " + all_in_mode("[data-testid=sf-run-card]") +
      ".map((e) => e.dataset.status), candidates: c.map((e) => e.dataset.candidateId), badges: c.map((e) "
      "=> [...e.querySelectorAll('.marlix-badge')].map((b) => b.textContent)), task: t.dataset.taskId, "
      "taskBadge: t.querySelector('.marlix-badge').textContent, taskCount: t.textContent.includes('候选 1')}");
}

// Page code answering whether the task log shows an entry of that type ending in that text.
std::string logged_js(const std::string& type, const std::string& text) {
  return "[...(" + in_mode(".marlix-sf-log") +
         "?.children ?? [])].some((e) => e.className === " + js("marlix-sf-log-" + type) +
         " && e.textContent.endsWith(" + js("] " + text) + "))";
}

// The run is read once both its answer ("生成调用返回") and its last event ("候选图已生成") are in, in whichever
// order the window delivered them; then a step event of the same run is delivered after the answer, as the window
// may, and must leave the ended card and the completed task as they were.
TEST_F(SingleFrameWindow, OneRunEndsCompletedWithItsCandidate) {
  const std::string prompt = "把天空换成晚霞";
  MarlixWindow w(user);
  ASSERT_TRUE(open_single_frame_mode(w)) << w.drain_output();
  ASSERT_TRUE(click_button(w, "新建", kMode));
  ASSERT_TRUE(w.wait_for("return " + in_mode("[data-testid=sf-status]") + ".textContent.includes('已创建单帧任务')"));
  ASSERT_TRUE(set_field(w, kMode + " textarea[aria-label=Prompt]", prompt));
  // The run's events as the page hears them, the trace of its steps among them.
  w.eval(
      "window.__events = []; await window.__marlix.listen('single-frame-event', (e) => "
      "window.__events.push(e.payload)); return null");
  ASSERT_TRUE(click_button(w, "生成当前", kMode));

  const std::string status = in_mode("[data-testid=sf-status]");
  ASSERT_TRUE(
      w.wait_for("return " + logged_js("success", "生成调用返回") + " && " + logged_js("info", "候选图已生成"), 60s))
      << w.eval("return [" + status + "?.textContent, " + in_mode(".marlix-sf-log") + "?.innerText]").dump();
  EXPECT_EQ(sim->log({{"route", "generate.sync"}}).size(), 1u);
  const Json events = w.eval("return window.__events");
  const auto step = std::find_if(events.begin(), events.end(), [](const Json& e) { return e["type"] == "task_log"; });
  ASSERT_NE(step, events.end()) << events.dump();
  const Json trace = (*step)["traceId"];

  const Json shown = shown_run(w);
  ASSERT_EQ(shown["candidates"].size(), 1u) << shown.dump();
  // A card holding its candidate shows as that candidate, awaiting a decision.
  EXPECT_EQ(shown["cards"], Json::array()) << shown.dump();
  EXPECT_EQ(shown["badges"], Json({{"待确认"}}));
  EXPECT_EQ(shown["taskBadge"], "已完成");
  EXPECT_EQ(shown["taskCount"], true);
  EXPECT_EQ(w.eval("return " + status + ".textContent"), "候选图已生成");

  // The candidate's preview is the stored file, drawn.
  const std::string image = in_mode("[data-testid=sf-candidate] img");
  EXPECT_TRUE(w.wait_for("const i = " + image + "; return !!i && i.complete && i.naturalWidth > 0", 30s))
      << w.eval("return " + in_mode("[data-testid=sf-candidate]") + ".textContent");

  const Json listed = w.call("get_single_frame_tasks");
  ASSERT_EQ(listed["ok"], true) << listed.dump();
  const auto& tasks = listed["value"];
  const auto task = std::find_if(tasks.begin(), tasks.end(), [&](const Json& t) { return t["id"] == shown["task"]; });
  ASSERT_NE(task, tasks.end()) << listed.dump();
  EXPECT_EQ((*task)["status"], "completed");
  EXPECT_EQ((*task)["prompt"], prompt);
  ASSERT_EQ((*task)["candidates"].size(), 1u) << task->dump();
  const Json& candidate = (*task)["candidates"][0];
  EXPECT_EQ(candidate["id"], shown["candidates"][0]);
  EXPECT_EQ(candidate["status"], "generated");
  const fs::path file = candidate["path"].get<std::string>();
  EXPECT_TRUE(fs::is_regular_file(file)) << file;
  EXPECT_GT(fs::file_size(file), 0u);
  // The view paints a moment after the page changed: the shot waits for the preview decoded and a frame drawn.
  w.eval("await " + image +
         ".decode(); await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return null");
  w.control({{"op", "screenshot"}, {"path", artifact("single-frame-run-completed-1100x750.png").string()}});

  const std::string late = "后端步骤晚于回复到达";
  w.emit("single-frame-event", Json({{"errorMessage", nullptr},
                                     {"message", late},
                                     {"status", "generating"},
                                     {"step", "backend_call"},
                                     {"stepStatus", "info"},
                                     {"taskId", shown["task"]},
                                     {"traceId", trace},
                                     {"type", "task_log"}})
                                   .dump());
  ASSERT_TRUE(w.wait_for("return " + logged_js("info", late)));
  EXPECT_EQ(shown_run(w), shown);
}

}  // namespace
}  // namespace marlix::testing
