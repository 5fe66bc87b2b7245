#pragma once
// Steps a user takes on the page inside the real window, written as the page's own DOM sees them: fields set
// through the native value setter (as typing would) so that React hears the change, buttons found by the name a
// screen reader reads.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "sim.hpp"
#include "window_driver.hpp"

namespace marlix::testing {

// The port of the server address the page was built with, when that is the simulator's loopback http.
std::optional<int> page_server_port();

// Where a window test keeps a screenshot: test-artifacts/window/{name}.
std::filesystem::path artifact(const std::string& name);

// The JavaScript value of a string, for building page code.
std::string js(const std::string& text);

// Page code that answers the first button whose accessible name (aria-label, else its text) is `name`, inside the
// first element `within` selects (the modes the rail does not show stay in the document).
std::string button_js(const std::string& name, const std::string& within = "body");

// Clicks that button once it is there and enabled; false when it did not come within the wait.
bool click_button(MarlixWindow& w, const std::string& name, const std::string& within = "body");

// Opens a drop-down by its name and picks the option with that text; false when either did not come.
bool choose_option(MarlixWindow& w, const std::string& menu, const std::string& option,
                   const std::string& within = "body");

// Sets an input or text area as typing would, once it is there (a mode may show its frame before its fields);
// false when it did not come within the wait.
[[nodiscard]] bool set_field(MarlixWindow& w, const std::string& selector, const std::string& value);

// Logs in as the simulator's demo user through the form; false when the workspace did not open.
bool log_in(MarlixWindow& w);

// From the log-in screen or the workspace to the workspace, logging in when the page asks for it.
bool reach_workspace(MarlixWindow& w);

// A window test of the page against the simulator on the port the page was built for; skipped when the page was
// built for another server.
class PageWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port = page_server_port();
    if (!port) GTEST_SKIP() << "the page is built for another server: " << MARLIX_PAGE_SERVER_URL;
    sim = std::make_unique<Sim>(*port);
  }

  std::optional<int> port;
  std::unique_ptr<Sim> sim;
  UserFolders user;
};

}  // namespace marlix::testing
