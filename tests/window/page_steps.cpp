#include "page_steps.hpp"

#include <regex>

namespace marlix::testing {

using namespace std::chrono_literals;

std::optional<int> page_server_port() {
  static const std::regex loopback(R"(^http://127\.0\.0\.1:(\d+)/*$)");
  std::smatch m;
  const std::string url = MARLIX_PAGE_SERVER_URL;
  if (!std::regex_match(url, m, loopback)) return std::nullopt;
  return std::stoi(m[1]);
}

std::filesystem::path artifact(const std::string& name) {
  const std::filesystem::path dir = std::filesystem::path(MARLIX_TEST_ARTIFACTS_DIR) / "window";
  std::filesystem::create_directories(dir);
  return dir / name;
}

std::string js(const std::string& text) {
  return Json(text).dump();
}

std::string button_js(const std::string& name, const std::string& within) {
  return "[...(document.querySelector(" + js(within) +
         ")?.querySelectorAll('button') ?? [])].find((b) => (b.getAttribute('aria-label') ?? "
         "b.textContent.trim()) === " +
         js(name) + ")";
}

bool click_button(MarlixWindow& w, const std::string& name, const std::string& within) {
  if (!w.wait_for("const b = " + button_js(name, within) + "; return !!b && !b.disabled", 60s)) return false;
  w.eval(button_js(name, within) + ".click(); return null");
  return true;
}

bool choose_option(MarlixWindow& w, const std::string& menu, const std::string& option, const std::string& within) {
  if (!click_button(w, menu, within)) return false;
  // The menu is placed after it opens, in a layer of its own.
  const std::string find =
      "[...document.querySelectorAll('.marlix-select-menu [role=option]')].find((o) => "
      "o.textContent === " +
      js(option) + ")";
  if (!w.wait_for("return !!" + find)) return false;
  w.eval(find + ".click(); return null");
  return w.wait_for("return " + button_js(menu, within) + ".textContent === " + js(option));
}

bool set_field(MarlixWindow& w, const std::string& selector, const std::string& value) {
  if (!w.wait_for("return !!document.querySelector(" + js(selector) + ")", 60s)) return false;
  w.eval("const field = document.querySelector(" + js(selector) +
         ");"
         "const proto = field instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : "
         "HTMLInputElement.prototype;"
         "Object.getOwnPropertyDescriptor(proto, 'value').set.call(field, " +
         js(value) +
         ");"
         "field.dispatchEvent(new Event('input', { bubbles: true })); return null");
  return true;
}

bool log_in(MarlixWindow& w) {
  // The form checks a kept log-in while it shows and may open the workspace on its own at any step of this one:
  // each step gives way to it.
  const std::string workspace = "!!document.querySelector('[data-testid=workspace]')";
  if (!w.wait_for("return " + workspace + " || !!document.querySelector('#marlix-login-username')", 60s)) return false;
  const Json filled = w.eval(
      "const set = (selector, value) => { const f = document.querySelector(selector); if (!f) return false; "
      "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(f, value); "
      "f.dispatchEvent(new Event('input', { bubbles: true })); return true; };"
      "return set('#marlix-login-username', 'demo') && set('#marlix-login-password', 'demo-password')");
  if (filled != Json(true)) return w.wait_for("return " + workspace, 60s);
  if (!w.wait_for("return " + workspace + " || document.querySelector('.marlix-login-submit')?.disabled === false",
                  60s)) {
    return false;
  }
  w.eval("document.querySelector('.marlix-login-submit')?.click(); return null");
  // The log-in, the kept one's check and the catalogues on two loaded cores: the limit is that of a hang.
  return w.wait_for("return " + workspace, 120s);
}

bool reach_workspace(MarlixWindow& w) {
  // A start while the machine is loaded (web process, keyring, the restored workspace) can take many seconds.
  if (!w.wait_for("return !!document.querySelector('[data-testid=workspace], #marlix-login-username')", 120s)) {
    return false;
  }
  if (w.eval("return !!document.querySelector('[data-testid=workspace]')") == Json(true)) return true;
  return log_in(w);
}

}  // namespace marlix::testing
