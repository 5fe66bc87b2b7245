// The video mode in the real window: a saved version of an imported task plays in its card from the asset scheme,
// and the workspace, its settings and a card still generating come through a restart of the window.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <thread>

#include "json/value.hpp"
#include "page_steps.hpp"
#include "sim.hpp"
#include "window_driver.hpp"

namespace marlix::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kMode = "[data-testid=video-mode]";
const std::string kCards = "[...document.querySelectorAll('[data-testid=video-card]')]";

std::string card_js(const std::string& prompt) {
  return kCards + ".find((c) => c.querySelector('.marlix-video-card-prompt')?.textContent === " + js(prompt) + ")";
}

class VideoWindow : public PageWindowTest {
 protected:
  // From a fresh start to the video mode, logging in when the page asks for it; a failed step says which it was
  // and what the page showed.
  static bool open_video_mode(MarlixWindow& w) {
    const char* failed = !reach_workspace(w)              ? "the workspace did not open"
                         : !click_button(w, "切换到视频") ? "the video mode's button did not come"
                         : !w.wait_for("return !!document.querySelector('[data-testid=video-mode]')")
                             ? "the video mode did not open"
                             : nullptr;
    if (failed == nullptr) return true;
    ADD_FAILURE() << failed
                  << "; the page showed: " << w.eval("return document.body?.innerText.slice(0, 600) ?? null").dump();
    return false;
  }

  // The native dialog the page opened; null when none came up within the wait (a loaded machine may take seconds).
  static Json wait_for_dialog(MarlixWindow& w) {
    for (const auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
      const Json open = w.control({{"op", "dialogs"}})["value"];
      if (!open.empty()) return open[0];
      std::this_thread::sleep_for(50ms);
    }
    return Json();
  }

  static void close_window(MarlixWindow& w) {
    // Closed a moment later, so that this evaluation has answered before the view goes.
    w.eval("setTimeout(() => window.__marlix.invoke('window|close'), 200); return null");
    const auto status = w.process().wait(15s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status));
  }
};

// The card of an output that already has a saved version is completed without a server address, so its player
// takes the newest version from the disk: fetched whole over the asset scheme and handed to the player as a blob.
TEST_F(VideoWindow, AnImportedTaskWithASavedVersionPlaysItInItsCard) {
  if (std::system("command -v ffmpeg >/dev/null") != 0) GTEST_SKIP() << "needs ffmpeg";
  const fs::path folder = user.root.path() / "成片 目录";
  fs::create_directories(folder);
  const fs::path version = folder / "镜头 1_v01.mp4";
  const std::string encode =
      "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=160x90:rate=25 -t 3 "
      "-c:v libx264 -pix_fmt yuv420p -g 25 -movflags +faststart '" +
      version.string() + "'";
  ASSERT_EQ(std::system(encode.c_str()), 0);
  const fs::path tasks = user.root.path() / "回放.jsonl";
  write_text_file(tasks, json::Value{{"v", "marlixgen.v1"},
                                     {"task", "shot1"},
                                     {"make", "video.sg"},
                                     {"model", "sd2-720p"},
                                     {"source", "window"},
                                     {"prompt", "回放已保存的版本"},
                                     {"refs", json::Value::array()},
                                     {"out", (folder / "镜头 1.mp4").string()},
                                     {"set", json::Value::object()}}
                                 .dump() +
                             "\n");

  MarlixWindow w(user);
  ASSERT_TRUE(open_video_mode(w)) << w.drain_output();
  ASSERT_TRUE(click_button(w, "导入 JSONL 视频任务", kMode));
  const Json dialog = wait_for_dialog(w);
  ASSERT_FALSE(dialog.is_null()) << "no dialog opened";
  w.control({{"op", "answer_dialog"}, {"paths", {tasks.string()}}});
  ASSERT_TRUE(w.wait_for(
      "return document.querySelector('[data-testid=video-notice]').textContent === '已导入 1 张视频卡片'", 30s))
      << w.eval("return document.querySelector('[data-testid=video-notice]').textContent");
  const std::string card = card_js("回放已保存的版本");
  EXPECT_EQ(w.eval("const c = " + card + "; return [c.dataset.status, c.textContent.includes('已保存 1 个版本')]"),
            Json({"completed", true}));

  const std::string player = card + ".querySelector('video')";
  ASSERT_TRUE(w.wait_for("return !!" + player + "?.src.startsWith('blob:')", 30s))
      << w.eval("return " + card + ".textContent");
  // The blob is the whole file as the scheme served it.
  EXPECT_EQ(w.eval("return (await (await fetch(" + player + ".src)).blob()).size"), fs::file_size(version));
  w.eval("const v = " + player + "; v.muted = true; v.play().catch(() => {}); return null");
  ASSERT_TRUE(w.wait_for("const v = " + player + "; return v.readyState >= 2 && v.currentTime > 0.3", 30s))
      << w.eval("const v = " + player + "; return [v.readyState, v.networkState, v.error && v.error.message]").dump();
  const Json played = w.eval("const v = " + player + "; return [v.duration, v.videoWidth, v.videoHeight]");
  EXPECT_NEAR(played[0].get<double>(), 3.0, 0.2);
  EXPECT_EQ(played[1], 160);
  EXPECT_EQ(played[2], 90);
  w.control({{"op", "screenshot"}, {"path", artifact("video-saved-version-1100x750.png").string()}});
}

// The window keeps web storage in the data folder: after a restart the page reads the same workspace and settings,
// and a card whose task was running is followed again, with no second task created and its result saved once.
TEST_F(VideoWindow, TheWorkspaceSettingsAndARunningCardComeThroughARestart) {
  sim->config(json::Value{{"video_queued_ms", 0}, {"video_task_ms", 3600000}});
  const fs::path output = user.root.path() / "输出" / "重启.mp4";
  fs::create_directories(output.parent_path());
  const std::string prompt_box = kMode + " textarea[aria-label=提示词]";
  const std::string output_box = kMode + " input[placeholder^='成片自动保存目标']";
  std::string task_id;
  {
    MarlixWindow w(user);
    ASSERT_TRUE(open_video_mode(w)) << w.drain_output();
    ASSERT_TRUE(set_field(w, prompt_box, "重启前的草稿"));
    ASSERT_TRUE(click_button(w, "创建卡片", kMode));
    ASSERT_TRUE(choose_option(w, "并发数", "2", kMode));
    ASSERT_TRUE(click_button(w, "死磕模式", kMode));

    ASSERT_TRUE(set_field(w, prompt_box, "重启时在生成"));
    ASSERT_TRUE(click_button(w, "生成当前", kMode));
    sim->wait_for({{"route", "generate.video"}, {"done", "1"}});
    task_id = sim->control("GET", "/__sim/tasks").back()["id"].get<std::string>();
    ASSERT_TRUE(set_field(w, output_box, output.string()));
    // Written to local storage with the card before the window goes.
    ASSERT_TRUE(w.wait_for("return (localStorage.getItem('marlix.videoWorkspace.v1') ?? '').includes(" + js(task_id) +
                           ") && localStorage.getItem('marlix.videoWorkspace.v1').includes(" + js(output.string()) +
                           ")"));
    close_window(w);
    if (HasFatalFailure()) return;
  }
  EXPECT_TRUE(fs::exists(user.data_dir() / "webkit"));
  EXPECT_FALSE(fs::is_empty(user.data_dir() / "webkit"));

  MarlixWindow again(user);
  ASSERT_TRUE(open_video_mode(again)) << again.drain_output();
  ASSERT_TRUE(again.wait_for(
      "return document.querySelector('[data-testid=video-log]').textContent.includes('已恢复 1 个进行中的视频任务')"));
  EXPECT_EQ(again.eval("const c = " + card_js("重启前的草稿") + "; return c?.dataset.status ?? null"), "draft");
  EXPECT_EQ(again.eval("return [" + button_js("并发数", kMode) + ".textContent, " + button_js("死磕模式", kMode) +
                       ".getAttribute('aria-checked')]"),
            Json({"2", "true"}));
  EXPECT_EQ(again.eval("return JSON.parse(localStorage.getItem('marlix.videoSettings.v1'))"),
            Json({{"concurrency", 2}, {"requestInterval", 2}, {"persistMode", true}}));

  // The server finishes the task; the page's next status read, 5 s on, finds it done and the core saves it.
  sim->control("POST", "/__sim/tasks/" + task_id, json::Value{{"status", "completed"}});
  const std::string running = card_js("重启时在生成");
  ASSERT_TRUE(again.wait_for("return " + running + "?.textContent.includes('已保存 1 个版本')", 30s))
      << again.eval("return " + running + "?.textContent ?? 'no card'");
  EXPECT_EQ(again.eval("return " + running + ".dataset.status"), "completed");
  EXPECT_EQ(sim->log({{"route", "generate.video"}}).size(), 1u);
  const json::Value reads = sim->log({{"route", "generate.status"}});
  ASSERT_FALSE(reads.empty());
  for (const auto& read : reads) EXPECT_NE(read["path"].get<std::string>().find(task_id), std::string::npos);
  std::vector<std::string> saved;
  // The save's own hidden working folder is no version.
  for (const auto& e : fs::directory_iterator(output.parent_path())) {
    if (e.path().filename().string().front() != '.') saved.push_back(e.path().filename().string());
  }
  EXPECT_EQ(saved, std::vector<std::string>{"重启_v01.mp4"});
}

}  // namespace
}  // namespace marlix::testing
