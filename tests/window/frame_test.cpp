// The page's frame in the real window: the log-in screen draws Chinese text with real glyphs, logs in against
// the simulator from the page's own origin, a remembered log-in survives a restart through the Secret Service, and
// the desktop's close waits for the page to store what it holds.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "json/reader.hpp"
#include "page_steps.hpp"
#include "sim.hpp"
#include "window_driver.hpp"

namespace marlix::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Draws each text with the heading's own font and answers a digest of the pixels: texts whose glyphs are missing
// all come out as the same empty boxes.
const char* kGlyphDigests = R"(
  const heading = document.querySelector('.marlix-login-title');
  const style = getComputedStyle(heading);
  const canvas = document.createElement('canvas');
  canvas.width = 160; canvas.height = 60;
  const g = canvas.getContext('2d');
  const digest = (text) => {
    g.clearRect(0, 0, 160, 60);
    g.font = style.fontWeight + ' ' + style.fontSize + ' ' + style.fontFamily;
    g.fillStyle = '#fff';
    g.fillText(text, 4, 44);
    const px = g.getImageData(0, 0, 160, 60).data;
    let h = 0, ink = 0;
    for (let i = 3; i < px.length; i += 4) { h = (h * 31 + px[i]) >>> 0; if (px[i]) ink++; }
    return h + ':' + ink;
  };
  return { text: heading.textContent, family: style.fontFamily, 登: digest('登'), 录: digest('录'),
           澜: digest('澜'), missing: digest('\uE000'), missing2: digest('\uE001') })";

const char* kTypeAndSubmit = R"(
  const set = (selector, value) => {
    const input = document.querySelector(selector);
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, value);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  };
  set('#marlix-login-username', 'demo');
  set('#marlix-login-password', 'demo-password');
  await new Promise((r) => setTimeout(r, 50));
  document.querySelector('.marlix-login-submit').click();
  return null)";

class Frame : public PageWindowTest {};

TEST_F(Frame, LogInScreenDrawsChineseAndLogsInAgainstTheSimulator) {
  MarlixWindow w(user);
  ASSERT_TRUE(w.wait_for("return !!document.querySelector('[data-testid=login-screen] .marlix-login-title')"));
  const Json glyphs = w.eval(kGlyphDigests);
  EXPECT_EQ(glyphs["text"], "登录澜影");
  EXPECT_NE(glyphs["missing"], "0:0") << "an unknown character draws a box";
  EXPECT_EQ(glyphs["missing"], glyphs["missing2"]);
  for (const char* c : {"登", "录", "澜"}) {
    EXPECT_NE(glyphs[c], glyphs["missing"]) << c << " drawn without a glyph in " << glyphs["family"];
    EXPECT_NE(glyphs[c].get<std::string>().substr(glyphs[c].get<std::string>().find(':')), ":0") << c;
  }
  EXPECT_NE(glyphs["登"], glyphs["录"]);
  w.control({{"op", "screenshot"}, {"path", artifact("login-1100x750.png").string()}});

  // The server cut off: the web engine's own words for it read as the connection message.
  sim->script(json::parse_value(R"({"route":"auth.login","fault":"reset_before","times":null})").value());
  w.eval(kTypeAndSubmit);
  ASSERT_TRUE(w.wait_for("return !!document.querySelector('.marlix-login-error')", 15s));
  EXPECT_EQ(w.eval("return document.querySelector('.marlix-login-error').textContent"),
            "无法连接服务器，请检查地址是否正确。");
  sim->control("DELETE", "/__sim/scenarios");

  w.eval(kTypeAndSubmit);
  ASSERT_TRUE(w.wait_for("return !!document.querySelector('[data-testid=workspace]')", 15s)) << w.drain_output();
  ASSERT_TRUE(w.wait_for("return document.querySelector('[data-testid=credit-pill]')?.textContent === '1,000'"));
  const Json login = sim->wait_for({{"route", "auth.login"}});
  EXPECT_EQ(login[0]["json"]["username"], "demo");
  EXPECT_EQ(login[0]["json"]["password"], "demo-password");
  EXPECT_EQ(log_header(login[0], "Origin").value_or(""), "marlix://localhost");
  w.control({{"op", "screenshot"}, {"path", artifact("workspace-1100x750.png").string()}});

  // "记住登录状态" was on: the token is in the Secret Service, and the next start goes straight to the workspace.
  const Json kept = w.call("credentials|get", {{"name", "nb_token"}});
  ASSERT_EQ(kept["ok"], true) << kept;
  ASSERT_TRUE(kept["value"].is_string());
  EXPECT_EQ(kept["value"].get<std::string>().rfind("simtok-", 0), 0u);
  EXPECT_EQ(w.eval("return Object.values(localStorage).some((v) => v.includes('simtok-'))"), false);
  w.eval("setTimeout(() => window.__marlix.invoke('window|close'), 200); return null");
  ASSERT_TRUE(w.process().wait(15s));

  sim->clear_log();
  MarlixWindow again(user);
  ASSERT_TRUE(again.wait_for("return !!document.querySelector('[data-testid=workspace]')", 15s));
  const Json check = sim->wait_for({{"route", "auth.me"}});
  EXPECT_EQ(log_header(check[0], "Authorization").value_or(""), "Bearer " + kept["value"].get<std::string>());
}

// The documents the canvas store holds, read from its folder while no program runs.
std::vector<Json> stored_canvases(const fs::path& data_dir) {
  std::vector<Json> docs;
  if (!fs::is_directory(data_dir / "canvases")) return docs;
  for (const auto& entry : fs::directory_iterator(data_dir / "canvases")) {
    if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
    std::ifstream in(entry.path());
    docs.push_back(Json::parse(in));
  }
  return docs;
}

TEST_F(Frame, ACanvasEditStillWaitingForItsAutosaveIsStoredWhenTheDesktopClosesTheWindow) {
  {
    MarlixWindow w(user);
    ASSERT_TRUE(log_in(w)) << w.drain_output();
    ASSERT_TRUE(click_button(w, "切换到画布"));
    // The start stored one empty document; the starter is an edit the automatic save has not stored yet when the
    // close comes right after it.
    ASSERT_TRUE(click_button(w, "从图片创作开始描述 + 参考图 → 第一版图像", ".marlix-canvas-starters"));
    w.control({{"op", "close"}});
    const auto status = w.process().wait(30s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status));
  }
  const auto docs = stored_canvases(user.data_dir());
  ASSERT_FALSE(docs.empty()) << "no canvas document was stored";
  std::vector<std::string> kinds;
  for (const auto& doc : docs) {
    if (doc["nodes"].size() != 4) continue;
    for (const auto& node : doc["nodes"]) kinds.push_back(node["kind"].get<std::string>());
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"text", "image_input", "text_to_image", "result"}));
}

}  // namespace
}  // namespace marlix::testing
