#pragma once
// The xais event stream as a pure reader: fed the body's pieces as they arrive, it gives the progress, key and error
// events of the "data: " lines completed so far. Bytes are buffered and split at LF before decoding, so a
// character split across pieces (a "余额" that decides a message's meaning) arrives whole.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace marlix::backends {

struct XaisStreamEvent {
  enum class Kind { Progress, Key, Error };
  Kind kind = Kind::Progress;
  std::int64_t progress = 0;  // Progress: 1..99
  std::string text;           // Key: the attachment key (may be empty); Error: the service's message

  bool operator==(const XaisStreamEvent&) const = default;
};

class XaisStreamReader {
 public:
  // The events of the lines this piece completes, in order. A "[DONE]" line stops taking lines until the next
  // piece; a key or an error ends the reading (later pieces give nothing).
  std::vector<XaisStreamEvent> feed(std::string_view piece);
  bool finished() const { return finished_; }

 private:
  std::string buffer_;  // bytes after the last LF taken; an unfinished last line dies with the reader
  bool finished_ = false;
};

// "FATAL_ERROR: 余额不足或受限: {msg}" when the message speaks of the balance ("insufficient" in any letter case, or
// "余额"), else "服务端执行报错: {msg}".
std::string xais_task_error_text(std::string_view message);

}  // namespace marlix::backends
