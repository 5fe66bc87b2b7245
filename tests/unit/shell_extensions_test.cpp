// The route of every page call: extension commands pass the grant and their argument rules before the host runs
// anything; other names go to the core dispatcher.
#include "shell/common/extensions.hpp"

#include <gtest/gtest.h>

#include <future>

#include "commands/table.hpp"
#include "temp_dir.hpp"
#include "test_core.hpp"

namespace marlix::shell {
namespace {

// Stands in for the host: each call is noted as one line of text with its arguments, then answered
// with a fixed value. The methods that take a Respond answer before they return.
class FakeExtensions final : public ShellExtensions {
 public:
  std::vector<std::string> calls;
  // The comma operator makes the note first and then yields 41 as the listener's id; the methods
  // below use the same form.
  std::int64_t listen(const std::string& e) override { return note("listen " + e), 41; }
  void unlisten(const std::string& e, std::int64_t id) override { note("unlisten " + e + " " + std::to_string(id)); }
  Result<json::Value> window_action(WindowAction a) override {
    // The action is noted by its enum number, so the expected "window 4" and "window 0" depend on
    // the order of the enumerators.
    note("window " + std::to_string(static_cast<int>(a)));
    return a == WindowAction::IsMaximized ? json::Value(true) : json::Value(nullptr);
  }
  Status open_url(const std::string& u) override { return note("open_url " + u), ok(); }
  Status open_path(const std::string& p) override { return note("open_path " + p), ok(); }
  Status reveal_item_in_dir(const std::string& p) override { return note("reveal " + p), ok(); }
  void updater_check(Respond r) override { note("check"), r({true, "null"}); }
  void updater_download_and_install(std::int64_t h, std::string ch, Respond r) override {
    // This is the one fixed answer that fails, so a test can see a host failure reach the page.
    note("install " + std::to_string(h) + " " + ch), r({false, "no"});
  }
  // Replies are JSON text already, so a string carries its own quotes.
  void credential_get(std::string n, Respond r) override { note("get " + n), r({true, "\"secret\""}); }
  void credential_set(std::string n, std::string v, Respond r) override {
    note("set " + n + "=" + v), r({true, "null"});
  }
  void credential_delete(std::string n, Respond r) override { note("delete " + n), r({true, "null"}); }

 private:
  void note(std::string s) { calls.push_back(std::move(s)); }
};

struct Route {
  testing::TestCore t;
  commands::Dispatcher dispatcher{commands::command_table()};
  FakeExtensions ext;

  // Sends one call and blocks until it is answered. The promise lives on this stack frame and the
  // callback refers to it, so the route must answer exactly once: no answer would hang the test,
  // and a second one would throw from set_value.
  commands::Answer call(const std::string& name, const std::string& args_json = "{}") {
    std::promise<commands::Answer> done;
    auto args = json::Value::parse(args_json);
    route_page_call(t.core, dispatcher, ext, name, commands::Payload::of(args),
                    [&](commands::Answer a) { done.set_value(std::move(a)); });
    return done.get_future().get();
  }
};

TEST(PageCallRoute, GrantedExtensionCommands) {
  Route r;
  testing::TempDir d;
  testing::write_text_file(d / "out.png", "x");
  // Opening a path requires an existing file, so a real one is written. Its path is pasted into
  // the JSON argument unescaped and must therefore hold no quote or backslash.
  const std::string out = (d / "out.png").string();
  struct Case {
    const char* name;
    std::string args;
    const char* reply;
    std::string call;
  } cases[] = {
      {"events|listen", R"({"event":"batch-item-event"})", "41", "listen batch-item-event"},
      {"events|unlisten", R"({"event":"x","eventId":41})", "null", "unlisten x 41"},
      {"window|is_maximized", "{}", "true", "window 4"},
      {"window|minimize", "{}", "null", "window 0"},
      {"opener|open_url", R"({"url":"https://example.com"})", "null", "open_url https://example.com"},
      {"opener|open_path", R"({"path":")" + out + R"("})", "null", "open_path " + out},
      {"opener|reveal_item_in_dir", R"({"path":"/tmp"})", "null", "reveal /tmp"},
      {"updater|check", "{}", "null", "check"},
      {"credentials|get", R"({"name":"nb_token"})", "\"secret\"", "get nb_token"},
      {"credentials|set", R"({"name":"nb_token","value":"t0k"})", "null", "set nb_token=t0k"},
      {"credentials|delete", R"({"name":"nb_token"})", "null", "delete nb_token"},
  };
  for (const auto& c : cases) {
    // Starting from an empty list lets the comparison below prove that the command made exactly
    // one host call.
    r.ext.calls.clear();
    const auto a = r.call(c.name, c.args);
    EXPECT_TRUE(a.ok) << c.name << ": " << a.text;
    // The text is compared as raw JSON: listen's id arrives as 41, and a credential arrives with
    // its quotes.
    EXPECT_EQ(a.text, c.reply) << c.name;
    EXPECT_EQ(r.ext.calls, std::vector<std::string>{c.call}) << c.name;
  }
  // Kept out of the table because the host's answer is a failure here: the call is granted and
  // runs, yet the page gets a negative answer.
  const auto install = r.call("updater|download_and_install", R"({"rid":3,"channel":"c1"})");
  EXPECT_FALSE(install.ok);
  // The list still holds the last call of the loop, so only the newest entry is compared.
  EXPECT_EQ(r.ext.calls.back(), "install 3 c1");
}

// Covers each way to be turned away: a name that is not granted, a missing argument, an argument
// of the wrong type, a value outside the rules, and a name without a bar that the dispatcher does
// not know. For instance, a url of 5 fails on its type before the opener's scope is considered,
// while a file address has the right type and fails on the scope.
TEST(PageCallRoute, RefusalsRunNothing) {
  Route r;
  struct Case {
    const char* name;
    const char* args;
    std::string error;
  } cases[] = {
      {"process|restart", "{}", "Command process|restart not allowed"},
      {"window|set_title", R"({"title":"x"})", "Command window|set_title not allowed"},
      {"fs|read_text_file", R"({"path":"/etc/passwd"})", "Command fs|read_text_file not allowed"},
      {"opener|open_url", R"({"url":"file:///etc/passwd"})", "Not allowed to open url file:///etc/passwd"},
      {"opener|open_path", R"({"path":"/no/such/file.png"})", "Not allowed to open path /no/such/file.png"},
      {"opener|open_url", "{}",
       "invalid args `url` for command `opener|open_url`: command opener|open_url missing required key url"},
      {"opener|open_url", R"({"url":5})",
       "invalid args `url` for command `opener|open_url`: invalid type: integer `5`, expected a string"},
      {"events|unlisten", R"({"event":"x"})",
       "invalid args `eventId` for command `events|unlisten`: command events|unlisten missing required key eventId"},
      {"credentials|set", R"({"name":"nb_token"})",
       "invalid args `value` for command `credentials|set`: command credentials|set missing required key value"},
      {"credentials|get", R"({"name":""})", "凭据名称不能为空"},
      {"updater|download_and_install", R"({"rid":"1"})",
       "invalid args `rid` for command `updater|download_and_install`: invalid type: string \"1\", expected i64"},
      {"no_such_command", "{}", "Command no_such_command not found"},
      {"get_Config", R"({"key":"a"})", "Command get_Config not found"},
  };
  for (const auto& c : cases) {
    const auto a = r.call(c.name, c.args);
    EXPECT_FALSE(a.ok) << c.name;
    // The whole text is compared, since the page receives these words as they are.
    EXPECT_EQ(a.text, c.error) << c.name << " " << c.args;
  }
  // The list is never cleared in this test, so one check shows that no refused call reached the
  // host.
  EXPECT_TRUE(r.ext.calls.empty());
  // Core commands take the dispatcher's own argument rules.
  EXPECT_EQ(r.call("count_images", "[]").text,
            "invalid args `dir` for command `count_images`: command count_images missing required key dir");
  // No run has reserved any cost in this fresh core; the zero is still written as a decimal
  // number.
  EXPECT_EQ(r.call("get_in_flight_cost").text, "0.0");
}

}  // namespace
}  // namespace marlix::shell
