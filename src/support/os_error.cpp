/*
 * Builds error texts with strerror_l and a C locale object that is created once, on first use, and
 * kept, so the process locale plays no part.
 */
#include "support/os_error.hpp"

#include <locale.h>

#include <cerrno>
#include <cstring>

namespace marlix {
namespace {

locale_t c_locale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

std::string os_error_text(int code) {
  std::string text = strerror_l(code, c_locale());
  text += " (os error ";
  text += std::to_string(code);
  text += ')';
  return text;
}

std::string last_os_error_text() {
  return os_error_text(errno);
}

}  // namespace marlix
