// The xais event-stream reader on its own: lines split at LF across pieces, the "data: " rule, "[DONE]", the three
// event keys in their order, and the balance words of a task error.
#include <gtest/gtest.h>

#include "backends/xais_stream.hpp"

namespace marlix::backends {
namespace {

using Kind = XaisStreamEvent::Kind;

// Events are compared as a whole, so the field that a kind does not use matters too: the text of a
// progress event must be empty, and the number of a key or error event must be 0.
XaisStreamEvent progress(std::int64_t p) {
  return {Kind::Progress, p, {}};
}
XaisStreamEvent key(std::string k) {
  return {Kind::Key, 0, std::move(k)};
}
XaisStreamEvent error(std::string m) {
  return {Kind::Error, 0, std::move(m)};
}

// All events of the pieces fed in order, with the piece each one came out of.
std::vector<std::pair<std::size_t, XaisStreamEvent>> feed_all(const std::vector<std::string>& pieces) {
  // One reader takes all the pieces, because an unfinished line has to survive from one feed()
  // call to the next. A new reader for each piece would lose the split lines that these tests are
  // about.
  XaisStreamReader reader;
  std::vector<std::pair<std::size_t, XaisStreamEvent>> out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // The index records when an event came out, not just that it did. A reader that gives the
    // right events one piece too early or too late fails the comparison.
    for (auto& e : reader.feed(pieces[i])) out.emplace_back(i, std::move(e));
  }
  return out;
}

TEST(XaisStreamReader, LinesAndEventsAcrossPieces) {
  using Events = std::vector<std::pair<std::size_t, XaisStreamEvent>>;
  // Each expected pair is a piece index and an event. For "da", "ta: {\"progr", "ess\":5}\n" the
  // first two pieces hold no LF and give nothing; the third completes the line, hence {2,
  // progress(5)}.
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    Events events;
  } cases[] = {
      {"one piece, key at once", {"data: {\"result\":[\"att-1\"]}\n\n"}, {{0, key("att-1")}}},
      {"a line split over three pieces", {"da", "ta: {\"progr", "ess\":5}\n"}, {{2, progress(5)}}},
      {"CRLF, spaces before data, comments and other fields",
       {": keep-alive\r\nevent: progress\r\nid: 7\r\n  data: {\"progress\":7}\r\nretry: 10\n"},
       {{0, progress(7)}}},
      {"no blank after the colon", {"data:{\"progress\":8}\n"}, {}},
      {"payload trimmed", {"data:    {\"progress\":9}   \n"}, {{0, progress(9)}}},
      {"non-JSON and non-object payloads ignored",
       {"data: hello\ndata: [1]\ndata: \"x\"\ndata: {\"progress\":10}\n"},
       {{0, progress(10)}}},
      {"progress bounds and kinds",
       {"data: {\"progress\":0}\ndata: {\"progress\":100}\ndata: {\"progress\":50.5}\ndata: {\"progress\":-3}\n"
        "data: {\"progress\":\"50\"}\ndata: {\"progress\":1}\ndata: {\"progress\":99}\ndata: {\"progress\":99}\n"},
       {{0, progress(1)}, {0, progress(99)}, {0, progress(99)}}},
      {"progress before the key in one event",
       {"data: {\"result\":[\"k\"],\"progress\":42}\n"},
       {{0, progress(42)}, {0, key("k")}}},
      {"an error wins over progress and result",
       {"data: {\"progress\":3,\"result\":[\"k\"],\"error\":\"\"}\n"},
       {{0, error("")}}},
      {"a null error is ignored", {"data: {\"error\":null,\"progress\":4}\n"}, {{0, progress(4)}}},
      {"result forms",
       {"data: {\"result\":[]}\ndata: {\"result\":[5,\"k\"]}\ndata: {\"result\":\"k\"}\n"
        "data: {\"result\":[\"\",\"later\"]}\n"},
       {{0, key("")}}},
      {"nothing after the key",
       {"data: {\"result\":[\"k1\"]}\ndata: {\"result\":[\"k2\"]}\n", "data: {\"progress\":5}\n"},
       {{0, key("k1")}}},
      {"[DONE] holds the rest until the next piece",
       {"data: [DONE]\ndata: {\"result\":[\"late\"]}\n", "", "data: {\"progress\":6}\n"},
       {{1, key("late")}}},
      {"a final line without LF never counts",
       {"data: {\"progress\":11}\ndata: {\"result\":[\"k\"]}"},
       {{0, progress(11)}}},
      {"each data line stands alone", {"data: {\"progress\":\ndata: 12}\n"}, {}},
  };
  // In the "[DONE]" case, piece 0 gives nothing, although its result line is complete. Piece 1 is
  // empty but still counts as the next piece and releases the line as {1, key("late")}. The
  // progress in piece 2 is then dropped, because nothing follows a key.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(feed_all(c.pieces), c.events);
  }
}

TEST(XaisStreamReader, ACharacterSplitAcrossPiecesArrivesWhole) {
  // 余 is E4 BD 99: the first piece ends inside it, exactly as the simulator can send it.
  const std::string line = "data: {\"error\":\"余额\"}\n";
  // The cut moves over every byte position that leaves both pieces non-empty, so it also falls
  // inside "data: " and inside the JSON syntax. The LF is the last byte and is always in the
  // second piece, so exactly one event is due.
  for (std::size_t cut = 1; cut < line.size(); ++cut) {
    const auto events = feed_all({line.substr(0, cut), line.substr(cut)});
    ASSERT_EQ(events.size(), 1u) << cut;
    EXPECT_EQ(events[0].second, error("余额")) << cut;
    // The decoded text goes on to the classifier, which looks for whole words. A character damaged
    // at the cut would turn a fatal balance error into an ordinary one.
    EXPECT_EQ(xais_task_error_text(events[0].second.text), "FATAL_ERROR: 余额不足或受限: 余额");
  }
  // Invalid bytes of a whole line still decode lossily instead of stopping the reader.
  EXPECT_EQ(feed_all({"data: {\"error\":\"\xff\"}\n"}).at(0).second, error("\xEF\xBF\xBD"));
}

// The match ignores case and finds the word anywhere in the message, as in "账户余额为零", but a word
// broken by a space does not count. The message itself is appended unchanged after either prefix,
// even when it is empty.
TEST(XaisStreamReader, OnlyBalanceWordsMakeAnErrorFatal) {
  struct Case {
    const char* message;
    const char* text;
  } cases[] = {
      {"Insufficient balance", "FATAL_ERROR: 余额不足或受限: Insufficient balance"},
      {"QUOTA INSUFFICIENT", "FATAL_ERROR: 余额不足或受限: QUOTA INSUFFICIENT"},
      {"账户余额为零", "FATAL_ERROR: 余额不足或受限: 账户余额为零"},
      {"insuff icient", "服务端执行报错: insuff icient"},
      {"", "服务端执行报错: "},
      {"model overloaded", "服务端执行报错: model overloaded"},
  };
  for (const auto& c : cases) EXPECT_EQ(xais_task_error_text(c.message), c.text) << c.message;
}

}  // namespace
}  // namespace marlix::backends
