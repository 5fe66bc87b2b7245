// The shell's fixed rules: the grant of extension commands, the page origin, the opener's scope, the asset
// addresses and byte ranges.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "shell/common/asset_paths.hpp"
#include "shell/common/opener_scope.hpp"
#include "shell/common/permissions.hpp"
#include "temp_dir.hpp"

namespace marlix::shell {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text_file;

// The grant is a list of exact names.
TEST(Permissions, GrantsOnlyWhatThePageUses) {
  for (const char* name :
       {"events|listen", "events|unlisten", "window|minimize", "window|toggle_maximize", "window|close",
        "window|start_dragging", "window|is_maximized", "opener|open_url", "opener|open_path",
        "opener|reveal_item_in_dir", "updater|check", "updater|download_and_install", "credentials|get",
        "credentials|set", "credentials|delete"}) {
    EXPECT_TRUE(is_granted_extension_command(name)) << name;
  }
  // Besides plain strangers, these are near misses that a loose comparison would let through: half
  // a name, a capital letter, a trailing space, a third part, and the shorter "updater|install".
  for (const char* name : {"window|set_title", "window|set_size", "process|restart", "process|exit", "fs|read_file",
                           "dialog|open", "events|emit", "updater|install", "updater|download", "window|", "|minimize",
                           "Window|minimize", "window|minimize ", "events|listen|x"}) {
    EXPECT_FALSE(is_granted_extension_command(name)) << name;
  }
  // This question is only about the kind of name, not about permission: process|restart is an
  // extension command and is still refused.
  EXPECT_TRUE(is_extension_command("process|restart"));
  EXPECT_FALSE(is_extension_command("count_images"));
  EXPECT_EQ(refused_command_text("process|restart"), "Command process|restart not allowed");
}

// After the host, the address may only end or go on with a path or a fragment.
TEST(Permissions, PageOriginIsExact) {
  for (const char* uri :
       {"marlix://localhost/", "marlix://localhost", "marlix://localhost/index.html?x=1", "marlix://localhost#a"}) {
    EXPECT_TRUE(is_page_origin(uri)) << uri;
  }
  // The first two begin with the full page origin, so comparing the beginning alone would accept
  // them.
  for (const char* uri : {"marlix://localhost.evil/", "marlix://localhost:8080/", "http://localhost/",
                          "https://marlix://localhost/", "marlix-asset://localhost/", "file:///index.html", ""}) {
    EXPECT_FALSE(is_page_origin(uri)) << uri;
  }
  // The second argument names another origin to accept. Port 14200 starts with the digits of 1420,
  // so the match must also check where the port ends.
  EXPECT_TRUE(is_page_origin("http://localhost:1420/", "http://localhost:1420"));
  EXPECT_FALSE(is_page_origin("http://localhost:14200/", "http://localhost:1420"));
}

// The scheme decides, whatever its letter case; web, mail and telephone addresses pass.
TEST(OpenerScope, Addresses) {
  for (const char* url : {"https://example.com/a", "http://x", "mailto:a@b.c", "tel:+861234", "HTTPS://EXAMPLE.COM"}) {
    EXPECT_TRUE(check_open_url(url)) << url;
  }
  // A bare "https" without a colon is no address. The error repeats the given text unchanged, even
  // when it is empty.
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "smb://host/share", "", "https", "/tmp/a"}) {
    EXPECT_EQ(check_open_url(url).error(), std::string("Not allowed to open url ") + url) << url;
  }
}

TEST(OpenerScope, PathsAreExistingFilesAndFoldersThatRunNothing) {
  TempDir d;
  write_text_file(d / "photo.png", "x");
  // The test sets no execute permission on this one, unlike tool.sh, and it must be refused all
  // the same.
  write_text_file(d / "app.desktop", "[Desktop Entry]\nExec=sh\n");
  write_text_file(d / "tool.sh", "#!/bin/sh\n");
  ::chmod((d / "tool.sh").c_str(), 0755);
  // The harmless ending belongs to the link only; the refusal shows that the file it leads to is
  // what counts.
  fs::create_symlink(d / "tool.sh", d / "link-to-tool.png");
  ::mkfifo((d / "fifo").c_str(), 0600);
  EXPECT_TRUE(check_open_path((d / "photo.png").string()));
  EXPECT_TRUE(check_open_path(d.path().string()));
  // The relative photo.png is refused although a file of that name was just written: a path must
  // be absolute.
  for (const fs::path& p : {d / "app.desktop", d / "tool.sh", d / "link-to-tool.png", d / "fifo", d / "missing.png",
                            fs::path("photo.png"), fs::path()}) {
    EXPECT_EQ(check_open_path(p.string()).error(), "Not allowed to open path " + p.string()) << p;
  }
}

// Encoding works on UTF-8 bytes and leaves the slashes between segments alone, so one Chinese
// character becomes three escapes. The characters #, ? and % must be escaped, or decoding would
// take them for a fragment, a query or an escape.
TEST(AssetPaths, RoundTripOfEncodedSegments) {
  struct Case {
    const char* path;
    const char* encoded;
  } cases[] = {
      {"/home/u/a b.png", "/home/u/a%20b.png"},
      {"/图片/结果#1?.jpg", "/%E5%9B%BE%E7%89%87/%E7%BB%93%E6%9E%9C%231%3F.jpg"},
      {"/x/100%.webp", "/x/100%25.webp"},
      {"/tmp/(a)-_.~!*'.png", "/tmp/(a)-_.~!*'.png"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_asset_path(c.path), c.encoded) << c.path;
    EXPECT_EQ(decode_asset_path(c.encoded).value(), fs::path(c.path)) << c.encoded;
  }
  // A literal ? or # ends the path, while the escaped %3F and %23 above stay part of the file
  // name.
  EXPECT_EQ(decode_asset_path("/a/b.png?v=3#x").value(), fs::path("/a/b.png"));
  // In order: empty, not absolute, an escape cut short, digits that are not hexadecimal, and a
  // zero byte, which would end the name early in system calls.
  for (const char* bad : {"", "relative.png", "/a%2", "/a%zz.png", "/a%00.png"}) {
    EXPECT_FALSE(decode_asset_path(bad)) << bad;
  }
  // A slash inside a segment is still the same file.
  EXPECT_EQ(decode_asset_path("/a%2Fb.png").value(), fs::path("/a/b.png"));
}

// Both ends are inclusive, so a file of 1000 bytes ends at 999. "bytes=-100" means the last
// hundred, 900 to 999, and ends past the file are cut back. A header that is malformed, reversed
// or lists several ranges is ignored and the whole file is served; a well-formed range that covers
// no byte is unsatisfiable.
TEST(AssetPaths, RangeRequests) {
  using K = RangeRequest::Kind;
  struct Case {
    std::optional<std::string_view> header;
    K kind;
    std::uint64_t first, last;
  } cases[] = {
      {std::nullopt, K::Whole, 0, 0},          {"bytes=0-99", K::Part, 0, 99},
      {"bytes=100-", K::Part, 100, 999},       {"bytes=-100", K::Part, 900, 999},
      {"bytes=-5000", K::Part, 0, 999},        {"bytes=990-5000", K::Part, 990, 999},
      {"bytes=1000-", K::Unsatisfiable, 0, 0}, {"bytes=-0", K::Unsatisfiable, 0, 0},
      {"bytes=5-2", K::Whole, 0, 0},           {"bytes=0-1,5-6", K::Whole, 0, 0},
      {"items=0-1", K::Whole, 0, 0},           {"bytes=x-", K::Whole, 0, 0},
  };
  for (const auto& c : cases) {
    // A limit of 0 means no cap, so "bytes=100-" runs to the end of the file.
    const auto r = parse_range_header(c.header, 1000, 0);
    EXPECT_EQ(r.kind, c.kind) << c.header.value_or("(none)");
    if (c.kind == K::Part) {
      EXPECT_EQ(r.range.first, c.first) << *c.header;
      EXPECT_EQ(r.range.last, c.last) << *c.header;
    }
  }
  // A long open range is answered in parts; the Content-Range says which.
  const auto capped = parse_range_header("bytes=100-", 1000, 256);
  // 256 bytes starting at 100 end at 100 + 256 - 1 = 355.
  EXPECT_EQ(capped.range.last, 355u);
  EXPECT_EQ(content_range_value(capped.range, 1000), "bytes 100-355/1000");
  // An empty file has no byte 0, so even a range from the start cannot be met.
  EXPECT_EQ(parse_range_header("bytes=0-", 0, 0).kind, K::Unsatisfiable);
}

}  // namespace
}  // namespace marlix::shell
