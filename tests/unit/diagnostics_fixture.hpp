#pragma once
// A core whose diagnostics go to a fresh age identity, and the run files read back through Debian's `age`.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "age_cli.hpp"
#include "core_state/core.hpp"
#include "diagnostics/diagnostics.hpp"
#include "runtime/runtime.hpp"
#include "support/files.hpp"
#include "test_core.hpp"

namespace marlix::testing {

struct DiagnosticsCore {
  // Without a recipient the log encrypts to the test's own identity.
  explicit DiagnosticsCore(std::optional<std::string> recipient = std::nullopt) : id(make_age_identity(dir.path())) {
    CoreSettings s = TestCore::make_settings(dir);
    s.diagnostics_recipient = recipient.value_or(id.recipient);
    core = std::make_unique<Core>(std::move(s), runtime, host);
  }

  std::filesystem::path diagnostics_dir() const { return dir.path() / "data" / "diagnostics"; }

  void flush() { ASSERT_TRUE(core->diagnostics.flush(std::chrono::seconds(20))); }

  // The names of the entries of the diagnostics folder, sorted.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    if (auto entries = files::list_dir(diagnostics_dir())) {
      for (const auto& e : *entries) {
        // The writer's spare copy of the current file (a hidden temporary) is its own business.
        const std::string name = e.path().filename().string();
        const auto current = core->diagnostics.current_file();
        if (current && name == "." + current->filename().string() + ".tmp") continue;
        out.push_back(name);
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string decrypt(const std::filesystem::path& file) {
    const auto r = age_decrypt(id, file);
    EXPECT_EQ(r.exit_code, 0) << file << ": " << r.err;
    return r.out;
  }

  TempDir dir;
  AgeIdentity id;
  runtime::Runtime runtime{2, 2};
  RecordingHost host;
  std::unique_ptr<Core> core;
};

// The text with every time stamp at the end of a line written as "ts":0, so that lines compare byte for byte.
inline std::string without_stamps(const std::string& text) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find("\"ts\":", from)) != std::string::npos;) {
    std::size_t end = at + 5;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    out.append(text, from, at - from);
    if (end < text.size() && text[end] == '}' && end > at + 5) {
      out += "\"ts\":0";
    } else {
      out.append(text, at, end - at);
    }
    from = end;
  }
  out.append(text, from, std::string::npos);
  return out;
}

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (;;) {
    const auto nl = text.find('\n', from);
    out.push_back(text.substr(from, nl == std::string::npos ? std::string::npos : nl - from));
    if (nl == std::string::npos) return out;
    from = nl + 1;
  }
}

}  // namespace marlix::testing
