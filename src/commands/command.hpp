#pragma once
// A command of the table: its name, its kind, and (once built) the bound handler that takes its arguments and
// runs. Handlers are plain functions `Result<json::Value> f(Core&, Args...)`, or coroutines returning
// `awaitable<Result<json::Value>>` for long commands; their arguments are taken in the order given here.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "commands/args.hpp"
#include "commands/call.hpp"
#include "core_state/core.hpp"
#include "json/object_writer.hpp"

namespace marlix::commands {

namespace asio = boost::asio;

enum class Kind { Short, Long };

using ShortBody = std::function<Result<json::Value>(Core&, const Payload&)>;
// A short command whose handler writes its reply's JSON text itself (listings of thousands of rows).
using ShortTextBody = std::function<Result<json::Written>(Core&, const Payload&)>;
// A long command answers written text too: its handler gives a value or, for a large reply it has as text already, the
// text itself.
using LongBody = std::function<asio::awaitable<Result<json::Written>>(Core&, Payload)>;

struct Command {
  std::string_view name;
  Kind kind = Kind::Short;
  ShortBody short_body;           // set for a built short command, or
  ShortTextBody short_text_body;  // this one when its handler answers written text
  LongBody long_body;             // set for a built long command
  // A short command whose work grows with its input (folder walks, copies, images, many rows): its handler runs on
  // the runtime's command lane instead of the event-loop thread, so that every other command is answered meanwhile.
  bool off_loop = false;
  bool built() const { return kind == Kind::Short ? bool(short_body) || bool(short_text_body) : bool(long_body); }
};

namespace detail {

// Takes each argument in order; the first failure is kept and the later ones are not read.
template <class A>
typename A::type take_noting(const A& a, const Payload& p, std::string_view command,
                             std::optional<std::string>& error) {
  if (error) return typename A::type{};
  auto r = take(a, p, command);
  if (!r) {
    error = std::move(r.error());
    return typename A::type{};
  }
  return std::move(*r);
}

template <class F, class... A>
asio::awaitable<Result<json::Written>> run_long(Core& core, Payload p, std::string_view name, F handler, A... args) {
  std::optional<std::string> error;
  std::tuple<typename A::type...> values{take_noting(args, p, name, error)...};
  if (error) co_return fail(std::move(*error));
  auto work = std::apply([&](auto&&... v) { return handler(core, std::move(v)...); }, std::move(values));
  auto result = co_await std::move(work);
  if constexpr (std::is_same_v<decltype(result), Result<json::Written>>) {
    co_return result;
  } else {
    if (!result) co_return fail(std::move(result.error()));
    co_return json::Written{json::write(*result)};
  }
}

}  // namespace detail

template <class F, class... A>
Command short_command(std::string_view name, F handler, A... args) {
  using Answered = std::invoke_result_t<F, Core&, typename A::type...>;
  Command c{name, Kind::Short, {}, {}, {}, false};
  auto body = [name, handler, args...](Core& core, const Payload& p) -> Answered {
    static_cast<void>(name);  // read by the argument readers only, and a command may take no arguments
    std::optional<std::string> error;
    std::tuple<typename A::type...> values{detail::take_noting(args, p, name, error)...};
    if (error) return fail(std::move(*error));
    return std::apply([&](auto&&... v) { return handler(core, std::move(v)...); }, std::move(values));
  };
  if constexpr (std::is_same_v<Answered, Result<json::Written>>) {
    c.short_text_body = std::move(body);
  } else {
    c.short_body = std::move(body);
  }
  return c;
}

template <class F, class... A>
Command long_command(std::string_view name, F handler, A... args) {
  Command c{name, Kind::Long, {}, {}, {}, false};
  c.long_body = [name, handler, args...](Core& core, Payload p) {
    return detail::run_long(core, std::move(p), name, handler, args...);
  };
  return c;
}

// The short command `c`, run off the event-loop thread (see Command::off_loop).
inline Command off_loop(Command c) {
  c.off_loop = true;
  return c;
}

// A command of the table whose handler is not built yet: it is not handled.
inline Command pending(std::string_view name, Kind kind) {
  return Command{name, kind, {}, {}, {}, false};
}

}  // namespace marlix::commands
