/*
 * Follows a named call with a JSON payload through argument reading and a handler to the one
 * answer its reply delivers. The dispatch tests run against a small table of handlers that mostly
 * echo what they were given, so the answer text shows both the value read and the exact error
 * wording. The reply tests use the reply object without a dispatcher, and the last two tests work
 * on the application's own command table. Two counters at namespace scope record how far slow
 * calls overlap; they are not reset between tests.
 */
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <future>
#include <set>
#include <thread>

#include "commands/dispatcher.hpp"
#include "commands/table.hpp"
#include "json/object_writer.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "test_core.hpp"

namespace marlix::commands {
namespace {

struct Settings {
  std::string mode;
  // Optional, so a record without it still reads: {"mode":"m"} is accepted while {} fails on the
  // missing mode.
  std::optional<std::int64_t> count;
};

// The name given to the reader is the one in error texts ("expected struct ProcessConfig"), not
// the C++ type name. The order of the fields matters too, because a record may come as an array:
// ["b",2] is accepted by position, and a third element is refused as "invalid length 3".
Status read_record(const json::Node& n, Settings& s) {
  json::RecordReader r("ProcessConfig");
  r.field("mode", s.mode).field("count", s.count);
  return r.read(n);
}

// The answer is JSON text, so the key v comes back as "v" with its quotes.
Result<json::Value> echo_text(Core&, std::string key) {
  return json::Value(key);
}

// An unset optional is written as an explicit null, so both keys are in the answer whether the
// caller left them out or sent null. An empty string is a set value and comes back as "".
Result<json::Value> echo_optionals(Core&, std::optional<std::string> name, std::optional<std::int64_t> limit) {
  return json::Value{{"name", name ? json::Value(*name) : json::Value()},
                     {"limit", limit ? json::Value(*limit) : json::Value()}};
}

Result<json::Value> echo_record(Core&, Settings s) {
  return json::Value(s.mode);
}

// Answers with the size alone, so a test learns that each element was read as a record but not
// what it held.
Result<json::Value> count_list(Core&, std::vector<Settings> list) {
  return json::Value(static_cast<std::int64_t>(list.size()));
}

// The exception has to be caught by the dispatch path, which answers "throwing_command failed:
// boom".
Result<json::Value> throws(Core&) {
  throw std::runtime_error("boom");
}

// How many slow calls overlap, to show that long commands do not wait for each other.
std::atomic<int> slow_running{0};
// Highest value slow_running has reached. It only grows, and it covers the slow calls of all tests
// run in the same process.
std::atomic<int> slow_peak{0};

// The settings are taken by value so that the coroutine frame owns them across the wait; the
// caller's copy may be gone when it resumes.
asio::awaitable<Result<json::Value>> slow_record(Core&, Settings s) {
  // The number comes from the increment itself, so two calls entering together cannot read the
  // same value.
  const int now = ++slow_running;
  // Atomic maximum. A failed exchange reloads peak, and the condition is then tested again: with
  // now 3 and peak 2, if another call stores 4 first, the exchange fails, peak becomes 4 and the
  // loop ends without lowering it.
  for (int peak = slow_peak.load(); now > peak && !slow_peak.compare_exchange_weak(peak, now);) {
  }
  // The timer suspends the coroutine instead of blocking its thread, so other calls can start
  // within these 20 ms.
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
  co_await t.async_wait(asio::use_awaitable);
  // Done before the failure branch, so that both ways out leave the count balanced.
  --slow_running;
  if (s.mode == "fail") co_return fail("运行失败");
  // Read after the wait, so this is the thread that resumed the coroutine, which need not be the
  // one that started it.
  std::ostringstream id;
  id << std::this_thread::get_id();
  co_return json::Value(id.str());
}

// Each descriptor stands in the order of the handler's parameters after Core&, and its text is
// both the JSON key looked up and the name shown in error texts. The pending entry has a name but
// no handler.
std::vector<Command> test_table() {
  return {
      short_command("echo_text_command", echo_text, arg::Text{"key"}),
      short_command("echo_optionals_command", echo_optionals, arg::OptText{"name"}, arg::OptInt{"limit"}),
      short_command("echo_record_command", echo_record, arg::Record<Settings>{"config"}),
      short_command("count_list_command", count_list, arg::RecordList<Settings>{"payloads"}),
      short_command("throwing_command", throws),
      long_command("slow_record_command", slow_record, arg::Record<Settings>{"input"}),
      pending("not_built_command", Kind::Short),
  };
}

class DispatchTest : public ::testing::Test {
 protected:
  // Dispatches and waits for the answer; nullopt when not handled.
  std::optional<Answer> call(const std::string& name, Payload args) {
    // Shared with the callback, so the promise still exists when a worker answers later. A second
    // answer would make set_value throw.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    auto reply = std::make_shared<Reply>([promise](Answer a) { promise->set_value(std::move(a)); });
    // Returning before the wait lets a test tell a name that was not handled from a command that
    // answered with an error.
    if (dispatcher.dispatch(t.core, Call{name, std::move(args), reply}) == Dispatched::NotHandled) return std::nullopt;
    // Gives up this function's own reference before waiting. If the call is dropped unanswered,
    // the last owner is then gone and the reply's failure answer arrives, rather than the wait
    // running out.
    reply.reset();
    EXPECT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    return future.get();
  }
  // The text must be valid JSON, since the parse result is dereferenced unchecked.
  std::optional<Answer> call(const std::string& name, const std::string& args_json) {
    return call(name, Payload::of(*json::parse_value(args_json)));
  }

  testing::TestCore t;
  Dispatcher dispatcher{test_table()};
};

TEST_F(DispatchTest, ArgumentErrorsUseTheExactTexts) {
  // The whole answer is compared: JSON text on success, plain text on failure. The rows also fix
  // that extra keys are ignored, that an array payload counts as having no keys, and that
  // arguments are read in order, so a bad name is reported before a bad limit. 9223372036854775808
  // is one more than the largest 64-bit signed integer.
  struct Case {
    std::string command, args, answer;
    bool ok;
  } cases[] = {
      {"echo_text_command", R"({"key":"v","extra":[1]})", R"("v")", true},
      {"echo_text_command", "{}",
       "invalid args `key` for command `echo_text_command`: command echo_text_command missing required key key", false},
      {"echo_text_command", "[1]",
       "invalid args `key` for command `echo_text_command`: command echo_text_command missing required key key", false},
      {"echo_text_command", R"({"key":null})",
       "invalid args `key` for command `echo_text_command`: invalid type: null, expected a string", false},
      {"echo_text_command", R"({"key":4})",
       "invalid args `key` for command `echo_text_command`: invalid type: integer `4`, expected a string", false},
      {"echo_optionals_command", "{}", R"({"name":null,"limit":null})", true},
      {"echo_optionals_command", R"({"name":null,"limit":null})", R"({"name":null,"limit":null})", true},
      {"echo_optionals_command", R"({"name":"","limit":-5})", R"({"name":"","limit":-5})", true},
      {"echo_optionals_command", "[]", R"({"name":null,"limit":null})", true},
      {"echo_optionals_command", R"({"limit":80.5})",
       "invalid args `limit` for command `echo_optionals_command`: invalid type: floating point `80.5`, expected i64",
       false},
      {"echo_optionals_command", R"({"limit":"80"})",
       "invalid args `limit` for command `echo_optionals_command`: invalid type: string \"80\", expected i64", false},
      {"echo_optionals_command", R"({"limit":9223372036854775808})",
       "invalid args `limit` for command `echo_optionals_command`: invalid value: integer `9223372036854775808`, "
       "expected i64",
       false},
      {"echo_optionals_command", R"({"name":1,"limit":"x"})",
       "invalid args `name` for command `echo_optionals_command`: invalid type: integer `1`, expected a string", false},
      {"echo_record_command", R"({"config":{"mode":"m"}})", R"("m")", true},
      {"echo_record_command", R"({"config":{}})",
       "invalid args `config` for command `echo_record_command`: missing field `mode`", false},
      {"echo_record_command", R"({"config":null})",
       "invalid args `config` for command `echo_record_command`: invalid type: null, expected struct ProcessConfig",
       false},
      {"echo_record_command", R"({"config":["m",1,2]})",
       "invalid args `config` for command `echo_record_command`: invalid length 3, expected fewer elements in array",
       false},
      {"count_list_command", R"({"payloads":[{"mode":"a"},["b",2]]})", "2", true},
      {"count_list_command", R"({"payloads":{}})",
       "invalid args `payloads` for command `count_list_command`: invalid type: map, expected a sequence", false},
      {"throwing_command", "{}", "throwing_command failed: boom", false},
  };
  // An unhandled command stops the test, because the answer is dereferenced next; a wrong answer
  // only marks its row and the rest still run.
  for (const auto& c : cases) {
    const auto a = call(c.command, c.args);
    ASSERT_TRUE(a.has_value()) << c.command;
    EXPECT_EQ(a->ok, c.ok) << c.command << " " << c.args;
    EXPECT_EQ(a->text, c.answer) << c.command << " " << c.args;
  }
}

TEST_F(DispatchTest, BytesPayloadRefusesEveryArgument) {
  const auto text = call("echo_text_command", Payload::bytes());
  EXPECT_EQ(
      text->text,
      "invalid args `key` for command `echo_text_command`: command echo_text_command expected a value for key key "
      "but the IPC call used a bytes payload");
  // Optional arguments are refused as well, although a JSON payload may leave them out. The error
  // names the first one.
  const auto optional = call("echo_optionals_command", Payload::bytes());
  EXPECT_FALSE(optional->ok);
  EXPECT_NE(optional->text.find("`name`"), std::string::npos);
  EXPECT_TRUE(call("throwing_command", Payload::bytes()).has_value());  // no arguments, so it runs
}

// Names match exactly: a different letter case or a trailing space is enough to miss. A pending
// entry gives the same result as a name absent from the table.
TEST_F(DispatchTest, UnknownAndUnbuiltNamesAreNotHandled) {
  EXPECT_FALSE(call("not_built_command", "{}").has_value());
  EXPECT_FALSE(call("echo_text_Command", "{}").has_value());
  EXPECT_FALSE(call("echo_text_command ", "{}").has_value());
  EXPECT_EQ(not_found_text("get_Config"), "Command get_Config not found");
}

TEST_F(DispatchTest, LongCommandsAnswerFromAWorkerWhenTheyEnd) {
  const auto ok = call("slow_record_command", R"({"input":{"mode":"x"}})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->ok);
  std::ostringstream here;
  here << std::this_thread::get_id();
  // The handler's text is a JSON string, so the local thread id needs quotes for a fair
  // comparison. Without them the two would differ even on the same thread.
  EXPECT_NE(ok->text, "\"" + here.str() + "\"");
  EXPECT_EQ(call("slow_record_command", R"({"input":{"mode":"fail"}})")->text, "运行失败");
  EXPECT_EQ(call("slow_record_command", "{}")->text,
            "invalid args `input` for command `slow_record_command`: command slow_record_command missing required key "
            "input");
}

TEST_F(DispatchTest, ManyLongCallsRunAtOnceAndEachIsAnsweredOnce) {
  std::vector<std::future<Answer>> futures;
  // The callbacks hold a reference to this counter, so the test must wait for all the futures
  // before it returns.
  std::atomic<int> answers{0};
  for (int i = 0; i < 50; ++i) {
    auto promise = std::make_shared<std::promise<Answer>>();
    futures.push_back(promise->get_future());
    auto reply = std::make_shared<Reply>([promise, &answers](Answer a) {
      // Counted before the promise is set, so once all futures are ready the counter already
      // includes their answers.
      ++answers;
      promise->set_value(std::move(a));
    });
    dispatcher.dispatch(t.core,
                        Call{"slow_record_command", Payload::of(json::Value{{"input", {{"mode", "x"}}}}), reply});
  }
  for (auto& f : futures) EXPECT_TRUE(f.get().ok);
  // The other tests wait for each slow call before making the next, so a peak above 1 can only
  // come from calls overlapping here.
  EXPECT_GT(slow_peak.load(), 1);
  EXPECT_EQ(answers.load(), 50);
}

TEST(Reply, AnswersExactlyOnceEvenWhenDropped) {
  std::vector<Answer> seen;
  {
    Reply r([&](Answer a) { seen.push_back(std::move(a)); });
    r.succeed("1");
    // The reply has already succeeded, so this must add nothing to seen.
    r.fail("late");
  }
  {
    // Never answered, so its destructor has to deliver a failure. The checks therefore come after
    // the scope closes.
    Reply dropped([&](Answer a) { seen.push_back(std::move(a)); });
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].ok);
  EXPECT_FALSE(seen[1].ok);
}

// A value written in pieces reaches a sink of one text as their joined text, and a sink of pieces as it was
// written; the errors and the dropped reply's answer are the same for both.
TEST(Reply, APiecedValueIsJoinedOnlyForASinkOfOneText) {
  json::Written value;
  {
    // The writer's scope ends before the value is read, and nothing else here finishes the array.
    // Each element is 702 bytes with its quotes, about 2.1 MB in all, enough to be split into
    // pieces.
    json::ArrayWriter array(value);
    for (int i = 0; i < 3000; ++i) array.next() += json::quote(std::string(700, static_cast<char>('a' + i % 26)));
  }
  ASSERT_GT(value.pieces().size(), 1u);
  std::vector<Answer> texts;
  std::vector<WrittenAnswer> pieces;
  {
    // The callback's parameter type picks the kind of sink: Answer takes one text, WrittenAnswer
    // takes the pieces.
    Reply text([&](Answer a) { texts.push_back(std::move(a)); });
    Reply written([&](WrittenAnswer a) { pieces.push_back(std::move(a)); });
    text.succeed(value);
    written.succeed(value);
    Reply text_error([&](Answer a) { texts.push_back(std::move(a)); });
    Reply written_error([&](WrittenAnswer a) { pieces.push_back(std::move(a)); });
    text_error.fail("坏了");
    written_error.fail("坏了");
    Reply text_dropped([&](Answer a) { texts.push_back(std::move(a)); });
    Reply written_dropped([&](WrittenAnswer a) { pieces.push_back(std::move(a)); });
  }
  ASSERT_EQ(texts.size(), 3u);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_TRUE(texts[0].ok);
  EXPECT_EQ(texts[0].text, value.text());
  EXPECT_TRUE(pieces[0].ok);
  EXPECT_EQ(pieces[0].value.pieces(), value.pieces());
  // Index 1 is the explicit failure and index 2 the dropped reply, which answers when the scope
  // ends. The dropped reply's wording is not fixed here, only that both sinks get the same.
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_FALSE(texts[i].ok) << i;
    EXPECT_FALSE(pieces[i].ok) << i;
    EXPECT_EQ(texts[i].text, pieces[i].error) << i;
  }
  EXPECT_EQ(texts[1].text, "坏了");
}

TEST(CommandTable, HoldsTheFiftyEightNamesOfThePage) {
  const auto table = command_table();
  EXPECT_EQ(table.size(), 58u);
  // A duplicate name would leave the set smaller than the table, so both sizes are checked.
  std::set<std::string_view> names;
  int long_commands = 0;
  for (const auto& c : table) {
    names.insert(c.name);
    EXPECT_GE(c.name.size(), 10u) << c.name;
    EXPECT_LE(c.name.size(), 36u) << c.name;
    if (c.kind == Kind::Long) ++long_commands;
  }
  EXPECT_EQ(names.size(), 58u);
  EXPECT_EQ(long_commands, 19);
}

TEST(RunControlCommands, AnswerNullAndTheCostAsAFloat) {
  testing::TestCore t;
  const Dispatcher d(command_table());
  std::vector<Answer> seen;
  const auto run = [&](const char* name) {
    // Nothing waits for the answers, so the test relies on these commands replying before dispatch
    // returns.
    auto reply = std::make_shared<Reply>([&](Answer a) { seen.push_back(std::move(a)); });
    EXPECT_EQ(d.dispatch(t.core, Call{name, Payload::of(json::Value::object()), reply}), Dispatched::Handled);
  };
  run("get_in_flight_cost");
  // 1.25, 0.5 and their sum 1.75 are exact in binary, so the expected text has no rounding digits.
  auto a = t.core.run_control.reserve_cost(1.25);
  auto b = t.core.run_control.reserve_cost(0.5);
  run("get_in_flight_cost");
  run("force_stop_processing");
  run("stop_processing");
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].text, "0.0");
  EXPECT_EQ(seen[1].text, "1.75");
  EXPECT_EQ(seen[2].text, "null");
  EXPECT_EQ(seen[3].text, "null");
  // The plain stop that ran after the forced one must not clear this flag.
  EXPECT_TRUE(t.core.run_control.force_stop_requested());
}

}  // namespace
}  // namespace marlix::commands
