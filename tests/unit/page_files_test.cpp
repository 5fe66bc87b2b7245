/*
 * Checks the mapping from a requested URL path to a page file name, and from a name to its content
 * type. The resolver learns which files exist from a predicate, so a std::set of names is enough
 * and no disk is read.
 */
#include "shell/common/page_files.hpp"

#include <gtest/gtest.h>

#include <set>

namespace marlix::shell {
namespace {

TEST(PageFiles, FallbackOrder) {
  const std::set<std::string> files{"/index.html", "/assets/app.js", "/about.html", "/docs/index.html", "/docs.html"};
  const auto exists = [&](const std::string& k) { return files.count(k) > 0; };
  struct Case {
    const char* request;
    const char* file;
  } cases[] = {
      {"/", "/index.html"},
      {"/assets/app.js?v=2", "/assets/app.js"},
      {"/about", "/about.html"},
      {"/docs", "/docs.html"},  // ".html" comes before "/index.html"
      {"/docs/", "/docs/index.html"},
      {"/unknown/route", "/index.html"},
      {"/assets%2Fapp.js", "/assets/app.js"},  // decoded once
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_page_file(c.request, exists), c.file) << c.request;
  // Whatever could leave the page files names none of them, not even the page document.
  for (const char* refused : {"//etc/passwd", "/%2Fetc/passwd", "/assets/../index.html", "/../../etc/passwd",
                              "/%2e%2e/x", "/assets//app.js", "/a%00b", "/a\\b", "/a%5Cb", "/bad%2", "/bad%zz"}) {
    EXPECT_EQ(resolve_page_file(refused, exists), std::nullopt) << refused;
  }
  // The final fallback to /index.html asks the predicate too: when nothing exists, even a
  // well-formed path gives nullopt, not a name that cannot be opened.
  EXPECT_EQ(resolve_page_file("/x", [](const std::string&) { return false; }), std::nullopt);
}

TEST(PageFiles, ContentTypeByExtension) {
  EXPECT_EQ(page_content_type("/index.html"), "text/html");
  // The extension is matched without regard to case.
  EXPECT_EQ(page_content_type("/a/app.JS"), "text/javascript");
  EXPECT_EQ(page_content_type("/x.woff2"), "font/woff2");
  EXPECT_EQ(page_content_type("/noext"), "application/octet-stream");
}

}  // namespace
}  // namespace marlix::shell
