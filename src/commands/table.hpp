#pragma once
#include <vector>

#include "commands/command.hpp"

namespace marlix::commands {

// All 58 commands of the page, in one place: the only code that knows every name.
std::vector<Command> command_table();

}  // namespace marlix::commands
