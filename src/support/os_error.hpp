#pragma once
// OS failures as the user reads them: "{message} (os error {code})", always in the C locale (the window's
// start-up switches the process locale to the desktop's language).
#include <string>
#include <system_error>

namespace marlix {

std::string os_error_text(int code);
inline std::string os_error_text(const std::error_code& ec) {
  return os_error_text(ec.value());
}
std::string last_os_error_text();  // from errno

}  // namespace marlix
