#pragma once
// The current run's log: one slot for the whole process, replaced by each run start. Appending a line is cheap and
// in memory; one background writer encrypts what changed (the chunks of the age stream that filled, and the new
// bytes of its open last chunk) and puts a complete file in place through a spare copy whose name it exchanges with
// the file's, so the file on disk always holds a complete log and a rewrite costs what changed, not the whole run.
// Bursts coalesce: at most one rewrite is in flight, the latest state is always written, and no caller waits on
// encryption.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "diagnostics/sink.hpp"
#include "json/value.hpp"
#include "support/result.hpp"

namespace marlix::diagnostics {

class DiagnosticsLog final : public DiagnosticsSink {
 public:
  // `recipient`: the age recipient text; it is parsed anew at each write, and a text that does not parse means no
  // file is ever written (the lines stay in memory).
  explicit DiagnosticsLog(std::string recipient);
  // Writes what is still pending, then ends the writer.
  ~DiagnosticsLog();
  DiagnosticsLog(const DiagnosticsLog&) = delete;
  DiagnosticsLog& operator=(const DiagnosticsLog&) = delete;

  // Makes a new run in `dir` (which exists) current, with the run start line as its first line. The file name
  // carries the start time in milliseconds, made strictly increasing within the process so that two runs never
  // share a file.
  void start_run(const std::filesystem::path& dir, json::Value summary);

  // Appends one entry to the current run; nothing happens before the first run start.
  void record(std::string_view level, std::string_view event, std::string_view message, json::Value details);
  void record_event(std::string_view level, std::string_view event, std::string_view message,
                    json::Value details) override {
    record(level, event, message, std::move(details));
  }

  // A credential that must never appear in the log (see redaction.hpp).
  void remember_secret(std::string_view secret);

  // Waits until the writer is idle: every line recorded before the call is in its file, or its write failed.
  // False when `timeout` ran out first.
  bool flush(std::chrono::milliseconds timeout);

  std::optional<std::filesystem::path> current_file() const;

  struct WriterCounts {
    std::uint64_t writes = 0;    // rewrites attempted
    std::uint64_t failures = 0;  // of which failed
  };
  WriterCounts writer_counts() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Encrypts `plaintext` to `recipient` and puts it at `path` through a temporary file beside it and a rename.
// Errors: "诊断公钥无效: {}", "诊断日志加密失败: {}", "写入诊断日志失败: {}".
Status write_encrypted_log(const std::filesystem::path& path, std::string_view recipient, std::string_view plaintext);

}  // namespace marlix::diagnostics
