#pragma once
// The single entry for the page's commands: finds the command by its exact name, takes its arguments, runs it and
// answers the call exactly once. Short commands run on the calling (event-loop) thread, except those whose work
// grows with their input, which run on the runtime's command lane; long ones become tasks on the runtime and answer
// when they end.
#include <string_view>
#include <unordered_map>
#include <vector>

#include "commands/call.hpp"
#include "commands/command.hpp"

namespace marlix::commands {

enum class Dispatched { Handled, NotHandled };

class Dispatcher {
 public:
  explicit Dispatcher(std::vector<Command> table);
  // Not handled: the name is no built command; the host answers with not_found_text.
  Dispatched dispatch(Core& core, Call call) const;
  const Command* find(std::string_view name) const;

 private:
  std::vector<Command> table_;
  std::unordered_map<std::string_view, std::size_t> index_;
};

}  // namespace marlix::commands
