#include "commands/dispatcher.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <nlohmann/json.hpp>

#include "db/loop_visits.hpp"
#include "json/writer.hpp"
#include "runtime/runtime.hpp"

namespace marlix::commands {
namespace {

void answer(Reply& reply, Result<json::Written> written) {
  if (written) {
    reply.succeed(std::move(*written));
  } else {
    reply.fail(std::move(written.error()));
  }
}

// Runs a short command's handler where it is called and answers the call.
void run_short(const Command& command, Core& core, const Call& call) {
  Result<json::Written> written = fail("");
  try {
    if (command.short_text_body) {
      written = command.short_text_body(core, call.args);
    } else if (auto value = command.short_body(core, call.args)) {
      written = json::Written{json::write(*value)};
    } else {
      written = fail(std::move(value.error()));
    }
  } catch (const std::exception& e) {
    // A faulty handler answers its call and leaves the dispatcher ready for the next one.
    runtime::report_fault(call.name, std::current_exception());
    written = fail(std::string(call.name) + " failed: " + e.what());
  }
  answer(*call.reply, std::move(written));
}

}  // namespace

Reply::Reply(Sink sink) {
  if (!sink) return;
  sink_ = [sink = std::move(sink)](WrittenAnswer a) {
    sink(a.ok ? Answer{true, std::move(a.value).text()} : Answer{false, std::move(a.error)});
  };
}

Reply::~Reply() {
  if (!answered_.load() && sink_) sink_(WrittenAnswer{false, {}, "命令未完成即被中止"});
}

void Reply::answer(WrittenAnswer a) {
  if (answered_.exchange(true)) return;
  if (sink_) sink_(std::move(a));
}

std::string not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

Dispatcher::Dispatcher(std::vector<Command> table) : table_(std::move(table)) {
  for (std::size_t i = 0; i < table_.size(); ++i) index_.emplace(table_[i].name, i);
}

const Command* Dispatcher::find(std::string_view name) const {
  const auto it = index_.find(name);
  return it == index_.end() ? nullptr : &table_[it->second];
}

Dispatched Dispatcher::dispatch(Core& core, Call call) const {
  const Command* command = find(call.name);
  if (!command || !command->built()) return Dispatched::NotHandled;

  if (command->kind == Kind::Short) {
    if (command->off_loop) {
      // The lane keeps these commands one at a time in the order delivered, as the event loop did; the copy of the
      // command outlives a dispatcher that goes before the lane has run it.
      asio::post(core.runtime.command_lane(),
                 [&core, c = *command, call = std::move(call)] { run_short(c, core, call); });
    } else {
      // A send of many rows on the lane lets this command into the database before its next row.
      const db::LoopVisits::Visit visit = core.db.loop_visits.enter();
      run_short(*command, core, call);
    }
    return Dispatched::Handled;
  }

  auto reply = call.reply;
  std::string name = call.name;
  asio::co_spawn(core.runtime.executor(), command->long_body(core, std::move(call.args)),
                 [reply, name](std::exception_ptr e, Result<json::Written> result) {
                   if (e) {
                     runtime::report_fault(name, e);
                     std::string what = "unknown error";
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       what = ex.what();
                     } catch (...) {
                     }
                     reply->fail(name + " failed: " + what);
                     return;
                   }
                   answer(*reply, std::move(result));
                 });
  return Dispatched::Handled;
}

}  // namespace marlix::commands
