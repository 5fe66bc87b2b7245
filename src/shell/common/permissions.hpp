#pragma once
// Which calls the page may make: the core's commands, and the few shell extension commands
// ("{extension}|{command}") the page actually uses. Only the page's own origin may call anything.
#include <span>
#include <string>
#include <string_view>

namespace marlix::shell {

inline constexpr std::string_view kPageOrigin = "marlix://localhost";

// The extension commands granted to the window "main", in the order of the extension table.
std::span<const std::string_view> granted_extension_commands();

bool is_extension_command(std::string_view name);
bool is_granted_extension_command(std::string_view name);
std::string refused_command_text(std::string_view name);

// True for the embedded page ("marlix://localhost/…"). `dev_origin`, when not empty, is the development server's
// origin (debug builds only) and is accepted as well.
bool is_page_origin(std::string_view uri, std::string_view dev_origin = {});

}  // namespace marlix::shell
