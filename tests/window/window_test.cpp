// The real window under Xvfb: the window as configured, the page from the embedded scheme, the bridge both ways,
// the asset scheme, web storage across a restart, the hand-over of a second launch and the navigation policy.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "sim.hpp"
#include "support/base64.hpp"
#include "window_driver.hpp"

namespace marlix::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kPng3x2(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x03\x00\x00\x00\x02\x08\x02\x00"
    "\x00\x00\x12\x16\xf1\x4d\x00\x00\x00\x12\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf\xc0\xc0\xc0\xc0\xc0\xc4\xc0\xc0"
    "\x00\x00\x0f\xfc\x02\x01\xd7\x05\x76\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    75);

bool with_bus() {
  return std::getenv("MARLIX_TEST_WITH_BUS") != nullptr;
}

// The page's own helper, so that the address is formed as screens form it.
std::string asset_url_js(const fs::path& p) {
  return "'marlix-asset://localhost' + " + Json(p.string()).dump() + ".split('/').map(encodeURIComponent).join('/')";
}

class Window : public ::testing::Test {
 protected:
  UserFolders user;
};

TEST_F(Window, OpensMainAsConfiguredWithThePageFromTheEmbeddedScheme) {
  write_text_file(user.data_dir() / "logs" / "2023" / "old.log", "x");
  MarlixWindow w(user);
  EXPECT_FALSE(fs::exists(user.data_dir() / "logs"));  // set-up removed the old log folder
  const Json s = w.window();
  EXPECT_EQ(s["title"], "澜影");
  EXPECT_EQ(s["role"], "main");
  EXPECT_EQ(s["iconSizes"], Json({32, 128, 256}));
  EXPECT_EQ(s["width"], 1100);
  EXPECT_EQ(s["height"], 750);
  EXPECT_FALSE(s["nativeTitleBar"].get<bool>());
  EXPECT_TRUE(s["visible"].get<bool>());
  // Centred; the client-side frame may add a few pixels of its own.
  EXPECT_NEAR(s["x"].get<int>(), (s["monitorWidth"].get<int>() - 1100) / 2, 40);
  EXPECT_NEAR(s["y"].get<int>(), (s["monitorHeight"].get<int>() - 750) / 2, 40);
  EXPECT_EQ(s["uri"], "marlix://localhost/");
  const Json page = w.eval(
      "return { origin: location.origin, secure: isSecureContext, title: document.title, transport: "
      "window.__marlix.transport, login: !!document.querySelector('[data-testid=login-screen]'), "
      "script: !!document.querySelector('script[type=module]') }");
  EXPECT_EQ(page["origin"], "marlix://localhost");
  EXPECT_EQ(page["secure"], true);
  EXPECT_EQ(page["title"], "澜影");
  EXPECT_EQ(page["transport"], "window");
  EXPECT_EQ(page["login"], true);
  EXPECT_EQ(page["script"], true);
  // Any path that names no page file is the page document; real files come with their type.
  const Json files = w.eval(
      "const a = await fetch('/no/such/route'); const b = await fetch('/marlix.svg');"
      "return [a.status, (await a.text()).includes('id=\"root\"'), b.headers.get('content-type')]");
  EXPECT_EQ(files, Json({200, true, "image/svg+xml"}));

  // It cannot be made smaller than 900 × 600.
  w.control({{"op", "resize"}, {"width", 400}, {"height", 300}});
  std::this_thread::sleep_for(300ms);
  const Json small = w.window();
  EXPECT_GE(small["width"].get<int>(), 900);
  EXPECT_GE(small["height"].get<int>(), 600);
}

TEST_F(Window, CommandsAnswerAndBadInputIsRefused) {
  MarlixWindow w(user);
  const fs::path dir = user.root.path() / "images";
  for (const char* name : {"a.PNG", "b.webp", "c.gif"}) write_text_file(dir / name, "x");
  EXPECT_EQ(w.call("count_images", {{"dir", dir.string()}}), Json({{"ok", true}, {"value", 2}}));
  // The reply's text unparsed, for the page's readers that keep numbers as written.
  EXPECT_EQ(
      w.eval("return await window.__marlix.invokeText('count_images', { dir: " + Json(dir.string()).dump() + " })"),
      "2");

  struct Case {
    std::string command;
    Json args;
    std::string error;
  } cases[] = {
      {"no_such_command", Json::object(), "Command no_such_command not found"},
      {"count_images", Json::object(),
       "invalid args `dir` for command `count_images`: command count_images missing required key dir"},
      {"count_images",
       {{"dir", 5}},
       "invalid args `dir` for command `count_images`: invalid type: integer `5`, expected a string"},
      {"process|restart", Json::object(), "Command process|restart not allowed"},
      {"window|set_title", {{"title", "x"}}, "Command window|set_title not allowed"},
      {"opener|open_url", {{"url", "file:///etc/passwd"}}, "Not allowed to open url file:///etc/passwd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(w.call(c.command, c.args), Json({{"ok", false}, {"error", c.error}})) << c.command;
  }
  // Messages that bypass the page's helper.
  const Json raw = w.eval(R"(
    const post = (m) => window.webkit.messageHandlers.marlix.postMessage(m).then(
      (v) => 'ok ' + v, (e) => 'error ' + (typeof e === 'string' ? e : e.message));
    return [await post('not json'), await post(42), await post('{"args":{}}'),
            await post('{"cmd":"count_images","args":{"dir":""}}')];)");
  ASSERT_EQ(raw.size(), 4u);
  EXPECT_EQ(raw[0].get<std::string>().rfind("error invalid message: ", 0), 0u) << raw[0];
  EXPECT_EQ(raw[1], "error invalid message: expected JSON text");
  EXPECT_EQ(raw[2], "error invalid message: expected {\"cmd\":…,\"args\":…}");
  EXPECT_EQ(raw[3], "error 目录不存在: ");
  // Still responsive, and nothing ran: the title is what it was.
  EXPECT_EQ(w.call("get_in_flight_cost"), Json({{"ok", true}, {"value", 0.0}}));
  EXPECT_EQ(w.window()["title"], "澜影");
  EXPECT_EQ(w.call("window|is_maximized"), Json({{"ok", true}, {"value", false}}));
}

TEST_F(Window, EventsFromWorkersReachThePageInOrder) {
  MarlixWindow w(user);
  w.eval(
      "window.__got = []; window.__stop = await window.__marlix.listen('sidecar-log', "
      "(e) => window.__got.push(e.payload)); return null");
  std::string payloads;
  for (int i = 0; i < 20; ++i)
    payloads += (i ? "," : "") + std::string(R"({"n":)") + std::to_string(i) + R"(,"z":"后","a":"先"})";
  w.emit("sidecar-log", payloads);
  ASSERT_TRUE(w.wait_for("return window.__got.length === 20"));
  const Json got = w.eval("return window.__got.map((p) => Object.keys(p).join(',') + ':' + p.n)");
  for (int i = 0; i < 20; ++i) EXPECT_EQ(got[i], "n,z,a:" + std::to_string(i));
  // An event nobody listens to goes nowhere; after unlisten nothing more arrives.
  w.eval("await window.__stop(); return null");
  w.emit("sidecar-log", R"({"n":99})");
  w.emit("batch-item-event", R"({"n":98})");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(w.eval("return window.__got.length"), 20);
}

TEST_F(Window, AssetSchemeServesFilesFromAnyFolder) {
  MarlixWindow w(user);
  const fs::path outside = user.root.path() / "外部 输出#1";  // outside the data folder, with characters to encode
  write_text_file(outside / "结果 1.png", kPng3x2);
  write_text_file(outside / "clip.mp4", std::string(100000, 'v'));
  const std::string png = asset_url_js(outside / "结果 1.png");
  const std::string mp4 = asset_url_js(outside / "clip.mp4");
  EXPECT_EQ(w.eval("return await new Promise((res) => { const i = new Image(); i.onload = () => res(i.naturalWidth + "
                   "'x' + i.naturalHeight); i.onerror = () => res('error'); i.src = " +
                   png + "; })"),
            "3x2");
  const Json ranged = w.eval("const r = await fetch(" + mp4 +
                             ", { headers: { Range: 'bytes=99990-' } });"
                             "return [r.status, r.headers.get('content-range'), (await r.arrayBuffer()).byteLength]");
  EXPECT_EQ(ranged, Json({206, "bytes 99990-99999/100000", 10}));
  const Json whole =
      w.eval("const r = await fetch(" + mp4 + "); return [r.status, (await r.arrayBuffer()).byteLength]");
  EXPECT_EQ(whole, Json({200, 100000}));
  const Json head = w.eval("const r = await fetch(" + mp4 + ", { method: 'HEAD' }); return r.status");
  EXPECT_EQ(head, 200);
  // Folders and missing files are not served.
  for (const fs::path& p : {outside, outside / "missing.png"}) {
    EXPECT_EQ(w.eval("try { return (await fetch(" + asset_url_js(p) + ")).status } catch (e) { return 'error' }"), 404)
        << p;
  }
  const Json post = w.eval("const r = await fetch(" + mp4 + ", { method: 'POST', body: 'x' }); return r.status");
  EXPECT_EQ(post, 405);
}

TEST_F(Window, WebStorageSurvivesARestart) {
  {
    MarlixWindow w(user);
    w.eval(
        "localStorage.setItem('nb_server', 'http://127.0.0.1:18080'); "
        "localStorage.setItem('marlix.videoSettings.v1', '{\"a\":1}'); return null");
    // The user closes the window through the page's title bar.
    // Closed a moment later, so that this evaluation has answered before the view goes.
    w.eval("setTimeout(() => window.__marlix.invoke('window|close'), 200); return null");
    const auto status = w.process().wait(15s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status));
  }
  MarlixWindow again(user);
  EXPECT_EQ(again.eval("return [localStorage.getItem('nb_server'), localStorage.getItem('marlix.videoSettings.v1')]"),
            Json({"http://127.0.0.1:18080", "{\"a\":1}"}));
}

TEST_F(Window, APageThatNeverAnswersBeforeCloseDoesNotKeepTheWindowOpen) {
  {
    MarlixWindow w(user);
    // The page notes that it was asked, then never answers (its promise is held, so it cannot be collected).
    w.eval(
        "window.__marlixBeforeClose = () => { localStorage.setItem('marlix.test.closeAsked', 'yes'); "
        "return new Promise((resolve) => { window.__marlixTestHeld = resolve; }); }; return null");
    w.control({{"op", "close"}});
    const auto status = w.process().wait(30s);
    ASSERT_TRUE(status) << "the window stayed open while the page did not answer";
    EXPECT_TRUE(WIFEXITED(*status));
  }
  MarlixWindow again(user);
  EXPECT_EQ(again.eval("return localStorage.getItem('marlix.test.closeAsked')"), "yes");
}

TEST_F(Window, SecondLaunchHandsOverAndEnds) {
  MarlixWindow w(user);
  // Iconifying needs the window manager, which the runner starts before the tests; it may take a while to act.
  const auto window_iconified = [&] { return w.window()["iconified"].get<bool>(); };
  const auto within = [](std::chrono::milliseconds limit, const auto& done) {
    for (const auto until = std::chrono::steady_clock::now() + limit; !done();) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  };
  w.control({{"op", "iconify"}});
  const bool iconified = within(10s, window_iconified);
  const auto second = launch_again(user, 20s);
  const auto& status = second.status;
  ASSERT_TRUE(status) << "the second launch did not end";
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0) << second.stderr_text;
  if (iconified) {
    EXPECT_TRUE(within(20s, [&] { return !window_iconified(); })) << "the running window was not brought back";
  }
  EXPECT_TRUE(w.window()["visible"].get<bool>());
  EXPECT_EQ(w.window()["pid"], w.process().pid());
  EXPECT_EQ(w.call("get_in_flight_cost")["ok"], true);
}

TEST_F(Window, NavigationStaysOnThePageAndLinksGoToTheOpener) {
  MarlixWindow w(user);
  w.eval(R"(
    const a = document.createElement('a'); a.href = 'https://example.com/help'; document.body.append(a); a.click();
    const f = document.createElement('a'); f.href = 'file:///etc/passwd'; document.body.append(f); f.click();
    const n = document.createElement('a'); n.href = 'https://example.com/popup'; n.target = '_blank';
    document.body.append(n); n.click();
    window.open('https://example.com/script-popup');
    location.href = 'https://example.invalid/away';
    return null)");
  // The opener is handed the links in the order they were followed; the page itself stays where it is.
  const std::string expected_log = "open_url\thttps://example.com/help\nopen_url\thttps://example.com/popup\n";
  std::string log;
  for (const auto deadline = std::chrono::steady_clock::now() + 20s;
       log.size() < expected_log.size() && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(50ms);
    log = fs::exists(w.opener_log()) ? read_text_file(w.opener_log()) : "";
  }
  EXPECT_EQ(log, expected_log);
  EXPECT_EQ(w.window()["uri"], "marlix://localhost/");
  EXPECT_EQ(w.eval("return location.href"), "marlix://localhost/");
  // The page can still call.
  EXPECT_EQ(w.call("get_in_flight_cost")["ok"], true);
}

TEST_F(Window, AnotherOriginCanCallNothing) {
  MarlixWindow w(user);
  const fs::path dir = user.root.path() / "foreign";
  write_text_file(dir / "page.html", "<!doctype html><title>foreign</title><p>x</p>");
  write_text_file(dir / "secret.png", kPng3x2);
  std::string url = "marlix-asset://localhost";
  for (const char c : (dir / "page.html").string()) url += c;  // plain characters only
  // The policy refuses it on its own. The refusal comes when the view asks, which may be seconds later on a loaded
  // machine: the next load waits for it, or this navigation, still undecided, would take that load's pass.
  const std::int64_t refused = w.window()["refusedNavigations"].get<std::int64_t>();
  w.control({{"op", "load"}, {"uri", url}});
  const auto decided = std::chrono::steady_clock::now() + 60s;
  while (w.window()["refusedNavigations"].get<std::int64_t>() == refused &&
         std::chrono::steady_clock::now() < decided) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(w.window()["refusedNavigations"], refused + 1);
  EXPECT_EQ(w.window()["uri"], "marlix://localhost/");
  // ...and a page of another origin that got in all the same reaches no command and no file. Another origin may
  // mean a new web process, slow to start under load.
  w.control({{"op", "load"}, {"uri", "data:text/html,<title>foreign</title><p>x"}, {"foreign", true}});
  ASSERT_TRUE(w.wait_for("return document.title === 'foreign'", 60s));
  const Json r = w.eval(R"(
    const post = (m) => window.webkit.messageHandlers.marlix.postMessage(m).then(
      (v) => 'ok ' + v, (e) => 'error ' + (typeof e === 'string' ? e : e.message));
    const img = await new Promise((res) => { const i = new Image(); i.onload = () => res('loaded');
      i.onerror = () => res('refused'); i.src = )" +
                        asset_url_js(dir / "secret.png") + R"(; });
    return [typeof window.__marlix, await post('{"cmd":"get_in_flight_cost","args":{}}'),
            await post('{"cmd":"opener|open_url","args":{"url":"https://example.com"}}'), img])");
  EXPECT_EQ(r, Json({"undefined", "error Calls are accepted from the page's own origin only",
                     "error Calls are accepted from the page's own origin only", "refused"}));
  EXPECT_FALSE(fs::exists(w.opener_log()));
  // Back on the page, everything answers again.
  w.control({{"op", "load"}, {"uri", "marlix://localhost/"}});
  ASSERT_TRUE(w.wait_for_page_ready());
  EXPECT_EQ(w.call("get_in_flight_cost")["ok"], true);
}

TEST_F(Window, WindowActionsAndTheResizeNotification) {
  MarlixWindow w(user);
  w.eval(
      "window.__sizes = []; await window.__marlix.listen('window-resized', (e) => window.__sizes.push(e.payload));"
      "return null");
  EXPECT_EQ(w.call("window|toggle_maximize")["ok"], true);
  if (!w.wait_for("return window.__sizes.some((s) => s.maximized)", 15s)) {
    GTEST_SKIP() << "no window manager maximised the window";
  }
  EXPECT_EQ(w.call("window|is_maximized"), Json({{"ok", true}, {"value", true}}));
  EXPECT_EQ(w.call("window|toggle_maximize")["ok"], true);
  ASSERT_TRUE(w.wait_for("return window.__sizes.at(-1).maximized === false", 30s));
  EXPECT_EQ(w.eval("return [window.__sizes.at(-1).width, window.__sizes.at(-1).height]"), Json({1100, 750}));
  // No press on the view to drag from: the action says so and nothing moves.
  EXPECT_EQ(w.call("window|start_dragging"), Json({{"ok", false}, {"error", "no mouse press to start dragging from"}}));
}

TEST_F(Window, NativeDialogsHoldTheTaskNotTheEventLoop) {
  MarlixWindow w(user);
  const fs::path dir = user.root.path() / "选择";
  write_text_file(dir / "photo.JPG", kPng3x2);
  write_text_file(dir / "b.png", kPng3x2);
  const auto open_dialog = [&](const char* command) {
    w.eval("window.__picked = undefined; window.__marlix.invoke('" + std::string(command) +
           "').then((v) => { window.__picked = v; }); return null");
    // A loaded machine may take seconds to bring a GTK dialog up.
    for (const auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
      const Json open = w.control({{"op", "dialogs"}})["value"];
      if (!open.empty()) return open[0];
      std::this_thread::sleep_for(50ms);
    }
    return Json();
  };

  const Json folder = open_dialog("select_directory");
  ASSERT_FALSE(folder.is_null()) << "no dialog opened";
  EXPECT_EQ(folder["action"], "select-folder");
  EXPECT_TRUE(folder["filters"].empty());
  // While the dialog is open the page still gets answers.
  EXPECT_EQ(w.call("count_images", {{"dir", dir.string()}}), Json({{"ok", true}, {"value", 2}}));
  w.control({{"op", "answer_dialog"}, {"paths", {dir.string()}}});
  ASSERT_TRUE(w.wait_for("return window.__picked !== undefined"));
  EXPECT_EQ(w.eval("return window.__picked"), dir.string());

  const Json images = open_dialog("select_image_files");
  ASSERT_FALSE(images.is_null());
  EXPECT_EQ(images["action"], "open");
  EXPECT_EQ(images["multiple"], true);
  EXPECT_EQ(images["title"], "");
  ASSERT_EQ(images["filters"].size(), 1u);
  EXPECT_EQ(images["filters"][0]["name"], "Images");
  EXPECT_EQ(images["filters"][0]["admits"], Json({"photo.JPG", "a.png", "b.WebP", "c.jpeg"}));
  w.control({{"op", "answer_dialog"}});  // cancel
  ASSERT_TRUE(w.wait_for("return window.__picked !== undefined"));
  EXPECT_EQ(w.eval("return window.__picked"), Json::array());

  const Json one = open_dialog("select_image_file");
  ASSERT_FALSE(one.is_null());
  EXPECT_EQ(one["multiple"], false);
  w.control({{"op", "answer_dialog"}});
  ASSERT_TRUE(w.wait_for("return window.__picked !== undefined"));
  EXPECT_EQ(w.eval("return window.__picked"), nullptr);
}

// The task-file picker and the video save dialog as GTK shows them.
TEST_F(Window, TaskFilePickerAndVideoSaveDialog) {
  MarlixWindow w(user);
  const auto open_dialog = [&](const std::string& invoke) {
    w.eval("window.__picked = undefined; window.__marlix.invoke(" + invoke +
           ").then((v) => { window.__picked = v; }, (e) => { window.__picked = 'error: ' + e; }); return null");
    // A loaded machine may take seconds to bring a GTK dialog up.
    for (const auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
      const Json open = w.control({{"op", "dialogs"}})["value"];
      if (!open.empty()) return open[0];
      std::this_thread::sleep_for(50ms);
    }
    return Json();
  };

  const Json jsonl = open_dialog("'select_jsonl_file'");
  ASSERT_FALSE(jsonl.is_null()) << "no dialog opened";
  EXPECT_EQ(jsonl["action"], "open");
  EXPECT_EQ(jsonl["multiple"], false);
  ASSERT_EQ(jsonl["filters"].size(), 1u);
  EXPECT_EQ(jsonl["filters"][0]["name"], "JSONL");
  EXPECT_EQ(jsonl["filters"][0]["admits"], Json({"t.jsonl", "T.JSONL"}));
  w.control({{"op", "answer_dialog"}});
  ASSERT_TRUE(w.wait_for("return window.__picked !== undefined"));
  EXPECT_EQ(w.eval("return window.__picked"), nullptr);

  const Json save = open_dialog("'save_video_result', { url: 'http://127.0.0.1:9/v.mp4', defaultName: '成片' }");
  ASSERT_FALSE(save.is_null()) << "no dialog opened";
  EXPECT_EQ(save["action"], "save");
  EXPECT_EQ(save["currentName"], "成片.mp4");
  EXPECT_EQ(save["overwriteConfirmation"], true);
  ASSERT_EQ(save["filters"].size(), 1u);
  EXPECT_EQ(save["filters"][0]["name"], "视频");
  EXPECT_EQ(save["filters"][0]["admits"], Json({"v.mp4", "V.MP4"}));
  w.control({{"op", "answer_dialog"}});
  ASSERT_TRUE(w.wait_for("return window.__picked !== undefined"));
  EXPECT_EQ(w.eval("return window.__picked"), nullptr);
}

// A video version downloaded through the bridge plays in a <video> from the file the asset scheme serves, and
// seeks within it. This WebKit's media player takes only blob, data, file and http(s) sources, never a custom
// scheme, so the page hands the player the fetched file as a blob; the scheme's ranges are checked with fetch.
TEST_F(Window, ADownloadedVideoVersionPlaysAndSeeksFromTheAssetScheme) {
  if (std::system("command -v ffmpeg >/dev/null") != 0) GTEST_SKIP() << "needs ffmpeg";
  MarlixWindow w(user);
  // An 8-second H.264 clip, one key frame a second, served as a finished video.
  const fs::path made = user.root.path() / "made.mp4";
  const std::string encode =
      "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25 -t 8 "
      "-c:v libx264 -pix_fmt yuv420p -g 25 -movflags +faststart '" +
      made.string() + "'";
  ASSERT_EQ(std::system(encode.c_str()), 0);
  Sim sim;
  sim.file(json::Value{
      {"path", "/videos/成片 1.mp4"}, {"base64", base64::encode(read_text_file(made))}, {"content_type", "video/mp4"}});
  const fs::path output = user.root.path() / "视频 输出" / "clip.mp4";
  const Json saved = w.call("download_video_result",
                            {{"url", sim.origin("files") + "/videos/成片 1.mp4"}, {"output", output.string()}});
  ASSERT_EQ(saved["ok"], true) << saved.dump();
  const fs::path version = output.parent_path() / "clip_v01.mp4";
  EXPECT_EQ(saved["value"], version.string());
  EXPECT_EQ(read_text_file(version), read_text_file(made));

  w.eval("const blob = await (await fetch(" + asset_url_js(version) +
         ")).blob();"
         "const v = document.createElement('video'); v.muted = true; v.preload = 'auto'; window.__video = v;"
         "v.src = URL.createObjectURL(blob); document.body.appendChild(v); v.play().catch(() => {});"
         "return null");
  ASSERT_TRUE(w.wait_for("return window.__video.currentTime > 0.5", 30s))
      << w.eval(
              "const v = window.__video; return [v.readyState, v.networkState, v.error && v.error.code, "
              "v.error && v.error.message, v.canPlayType('video/mp4'), v.canPlayType('video/mp4; "
              "codecs=\"avc1.64000d\"'), v.canPlayType('video/webm')]")
             .dump();
  w.eval(
      "const v = window.__video; window.__seeked = false; v.addEventListener('seeked', () => { "
      "window.__seeked = true; }, { once: true }); v.currentTime = 6; return null");
  ASSERT_TRUE(w.wait_for("return window.__seeked && window.__video.currentTime > 6.2", 30s));
  const Json ranged =
      w.eval("const r = await fetch(" + asset_url_js(version) +
             ", { headers: { Range: 'bytes=4096-' } }); return [r.status, r.headers.get('content-range')]");
  EXPECT_EQ(ranged[0], 206);
  EXPECT_EQ(ranged[1],
            "bytes 4096-" + std::to_string(fs::file_size(version) - 1) + "/" + std::to_string(fs::file_size(version)));
}

// A signed update served from loopback (test builds take the endpoint and key from the environment): the check,
// the download, both signature checks, the program replaced in place and restarted in the same process.
class Update : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v minisign >/dev/null && command -v python3 >/dev/null") != 0) {
      GTEST_SKIP() << "needs minisign and python3";
    }
    const fs::path d = user.root.path();
    fs::create_directories(d / "app");
    fs::create_directories(d / "web");
    program = d / "app" / "marlix";
    fs::copy_file(MARLIX_WINDOW_PATH, program);
    const auto q = [](const fs::path& p) { return "'" + p.string() + "'"; };
    ASSERT_EQ(std::system(("minisign -G -W -p " + q(d / "k.pub") + " -s " + q(d / "k.key") +
                           " >/dev/null 2>&1 && "
                           "base64 -w0 " +
                           q(d / "k.pub") + " > " + q(d / "k.b64"))
                              .c_str()),
              0);
    // The new version: the same program with a trailer, so that the installed bytes can be told apart.
    package = read_text_file(program) + "\nmarlix 0.0.52\n";
    write_text_file(d / "web" / "marlix-0.0.52", package);
    write_text_file(d / "web" / "tampered", package + "x");
    ASSERT_EQ(
        std::system(("minisign -S -s " + q(d / "k.key") + " -m " + q(d / "web" / "marlix-0.0.52") + " >/dev/null 2>&1")
                        .c_str()),
        0);
    server = std::make_unique<ChildProcess>("/usr/bin/python3",
                                            std::vector<std::string>{"-u", "-m", "http.server", "0", "--bind",
                                                                     "127.0.0.1", "--directory", (d / "web").string()},
                                            std::map<std::string, std::string>{});
    const auto line = server->read_line();
    ASSERT_TRUE(line);
    const auto at = line->find("port ");
    base = "http://127.0.0.1:" + line->substr(at + 5, line->find(' ', at + 5) - at - 5);
  }

  void write_manifest(const std::string& file) {
    const std::string sig = read_text_file(user.root.path() / "web" / "marlix-0.0.52.minisig");
    const Json m = {{"version", "0.0.52"},
                    {"notes", "新版本"},
                    {"pub_date", "2026-12-01T00:00:00Z"},
                    {"platforms", {{"linux-x86_64", {{"url", base + "/" + file}, {"signature", sig}}}}}};
    write_text_file(user.root.path() / "web" / "latest.json", m.dump());
  }

  std::map<std::string, std::string> env() {
    return {{"MARLIX_UPDATE_ENDPOINT", base + "/latest.json"},
            {"MARLIX_UPDATE_PUBKEY", read_text_file(user.root.path() / "k.b64")}};
  }

  UserFolders user;
  fs::path program;
  std::string package;
  std::string base;
  std::unique_ptr<ChildProcess> server;
};

TEST_F(Update, VerifiedPackageReplacesTheProgramWhichRestarts) {
  write_manifest("marlix-0.0.52");
  MarlixWindow w(user, env(), program.string());
  const Json offer = w.call("updater|check");
  ASSERT_EQ(offer["ok"], true) << offer;
  EXPECT_EQ(offer["value"]["version"], "0.0.52");
  EXPECT_EQ(offer["value"]["currentVersion"], "0.0.51");
  EXPECT_EQ(offer["value"]["body"], "新版本");
  const pid_t pid = w.process().pid();
  w.eval("window.__beforeRestart = true; window.__marlix.invoke('updater|download_and_install', { rid: " +
         offer["value"]["rid"].dump() + ", channel: 'c1' }); return null");
  ASSERT_TRUE(w.wait_for_restart(60s)) << w.drain_output();
  EXPECT_EQ(w.window()["pid"], pid);
  EXPECT_EQ(read_text_file(program), package);
  EXPECT_EQ(w.window()["title"], "澜影");
  for (const auto& e : fs::directory_iterator(program.parent_path())) EXPECT_EQ(e.path().filename(), "marlix");
}

TEST_F(Update, UnverifiedPackageIsNeverInstalled) {
  write_manifest("tampered");
  MarlixWindow w(user, env(), program.string());
  const Json offer = w.call("updater|check");
  ASSERT_EQ(offer["ok"], true) << offer;
  const Json result = w.eval(
      "const seen = []; const stop = await window.__marlix.listen('updater-progress', (e) => seen.push(e.payload));"
      "let error = null; try { await window.__marlix.invoke('updater|download_and_install', { rid: " +
      offer["value"]["rid"].dump() +
      ", channel: 'c2' }); } catch (e) { error = e; }"
      "await stop(); return { error, events: seen.map((p) => p.channel + ':' + p.message.event) }");
  EXPECT_EQ(result["error"], "签名校验失败");
  ASSERT_GE(result["events"].size(), 3u);
  EXPECT_EQ(result["events"].front(), "c2:Started");
  EXPECT_EQ(result["events"].back(), "c2:Finished");
  EXPECT_NE(read_text_file(program), package);
  for (const auto& e : fs::directory_iterator(program.parent_path())) EXPECT_EQ(e.path().filename(), "marlix");
  // The restart the page would ask for afterwards is refused.
  EXPECT_EQ(w.call("process|restart"), Json({{"ok", false}, {"error", "Command process|restart not allowed"}}));
}

TEST(Bus, CredentialsGoToTheSecretService) {
  if (!with_bus()) GTEST_SKIP() << "needs the session bus";
  UserFolders user;
  MarlixWindow w(user);
  EXPECT_EQ(w.call("credentials|get", {{"name", "nb_token"}}), Json({{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(w.call("credentials|set", {{"name", "nb_token"}, {"value", "tok-澜影"}}),
            Json({{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(w.call("credentials|get", {{"name", "nb_token"}}), Json({{"ok", true}, {"value", "tok-澜影"}}));
  EXPECT_EQ(w.call("credentials|delete", {{"name", "nb_token"}}), Json({{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(w.call("credentials|get", {{"name", "nb_token"}}), Json({{"ok", true}, {"value", nullptr}}));
}

TEST(NoBus, CredentialsFailWithoutAClearTextFallback) {
  UserFolders user;
  MarlixWindow w(user);
  const Json stored = w.call("credentials|set", {{"name", "nb_token"}, {"value", "secret-token"}});
  EXPECT_EQ(stored["ok"], false);
  EXPECT_EQ(stored["error"].get<std::string>().rfind("保存系统凭据失败: ", 0), 0u) << stored;
  EXPECT_EQ(w.call("credentials|get", {{"name", "nb_token"}})["ok"], false);
  // Nothing of the token was written anywhere under the user's folders.
  const std::string grep = "grep -rqs 'secret-token' '" + user.root.path().string() + "'";
  EXPECT_NE(std::system(grep.c_str()), 0);
}

}  // namespace
}  // namespace marlix::testing
