#include "shell/common/opener_scope.hpp"

#include <sys/stat.h>

#include "support/text.hpp"

namespace marlix::shell {

Status check_open_url(std::string_view url) {
  const std::string lower = text::ascii_lower(url.substr(0, 8));
  for (std::string_view scheme : {"mailto:", "tel:", "http:", "https:"}) {
    if (std::string_view(lower).starts_with(scheme)) return ok();
  }
  return fail("Not allowed to open url " + std::string(url));
}

Status check_open_path(const std::string& path) {
  const auto refused = [&] { return fail("Not allowed to open path " + path); };
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return refused();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return refused();
  if (S_ISDIR(st.st_mode)) return ok();
  if (!S_ISREG(st.st_mode)) return refused();
  // Opening a launcher or an executable would run it; the page only opens the user's images, videos and folders.
  if (text::ascii_lower(path).ends_with(".desktop")) return refused();
  if (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) return refused();
  return ok();
}

}  // namespace marlix::shell
