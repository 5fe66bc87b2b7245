#pragma once
// One call of a named command from the page, and the reply that answers it exactly once.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "json/object_writer.hpp"
#include "json/value.hpp"

namespace marlix::commands {

// The call's arguments: JSON, or raw bytes (which no argument can be taken from).
struct Payload {
  std::shared_ptr<const json::Value> json;  // null for a bytes payload
  static Payload bytes() { return {}; }
  static Payload of(json::Value v);
  bool is_bytes() const { return json == nullptr; }
};

struct Answer {
  bool ok = false;
  std::string text;  // ok: the compact JSON text of the value; otherwise the error text
};

// The same answer with the value's text in the pieces its handler wrote it in, for a host that sends them out as
// they are instead of joining a listing of megabytes into one string first.
struct WrittenAnswer {
  bool ok = false;
  json::Written value;  // ok
  std::string error;    // otherwise
};

// Answers once; later answers are ignored. A reply dropped unanswered answers with an error, so the page's call
// never stays pending because a task died.
class Reply {
 public:
  using Sink = std::function<void(Answer)>;                // gets the value's text in one string
  using WrittenSink = std::function<void(WrittenAnswer)>;  // gets it in its pieces
  explicit Reply(Sink sink);
  explicit Reply(WrittenSink sink) : sink_(std::move(sink)) {}
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  void succeed(std::string json_text) { succeed(json::Written(std::move(json_text))); }
  void succeed(json::Written json_text) { answer(WrittenAnswer{true, std::move(json_text), {}}); }
  void fail(std::string error_text) { answer(WrittenAnswer{false, {}, std::move(error_text)}); }
  bool answered() const { return answered_.load(); }

 private:
  void answer(WrittenAnswer a);
  WrittenSink sink_;
  std::atomic<bool> answered_{false};
};

struct Call {
  std::string name;
  Payload args;
  std::shared_ptr<Reply> reply;
};

std::string not_found_text(std::string_view name);

}  // namespace marlix::commands
